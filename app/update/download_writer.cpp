/*
 * Takes the disk and hash work of a download off the event loop. The constructor starts one worker
 * that shares a locked queue with the owner: `push` adds a chunk, the worker takes it out, writes
 * it and adds it to a SHA-256. The count of queued bytes drives the back-pressure, and the future
 * from `finish` brings the error and the digest. The descriptor is not closed here and must stay
 * open until the worker ends.
 */
#include "app/update/download_writer.h"

#include <QCryptographicHash>
#include <QtConcurrent/QtConcurrentRun>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace tovrin::app {

// Held by the owner and by the worker's lambda. `mutex` guards the queue, the counts and the plain
// flags; `failed` is atomic, so it is read without the lock.
struct DownloadWriter::Shared {
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<QByteArray> chunks;
  std::int64_t queued = 0;
  std::int64_t maxQueued = 0;
  bool ended = false;    // no more chunks come
  bool dropped = false;  // the owner went: stop at once
  bool waiting = false;  // the event loop waits for room
  std::atomic<bool> failed{false};
  QObject* context = nullptr;  // outlives the worker: the owner waits for it
  std::function<void()> onRoom;
};

namespace {

std::optional<int> writeAll(int fd, const QByteArray& chunk) {
  qsizetype done = 0;
  while (done < chunk.size()) {
    const ssize_t n = ::write(fd, chunk.constData() + done, static_cast<size_t>(chunk.size() - done));
    if (n < 0 && errno == EINTR)
      continue;
    // A count of 0 becomes ENOSPC, since trying again could loop forever.
    if (n <= 0)
      return n < 0 ? errno : ENOSPC;
    done += n;
  }
  return std::nullopt;
}

}  // namespace

DownloadWriter::DownloadWriter(int fd, QObject* context, std::function<void()> onRoom, std::int64_t maxQueued)
    : shared_(std::make_shared<Shared>()) {
  shared_->maxQueued = maxQueued;
  shared_->context = context;
  shared_->onRoom = std::move(onRoom);
  running_ = QtConcurrent::run([shared = shared_, fd] {
    WriteOutcome outcome;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (;;) {
      QByteArray chunk;
      bool wake = false;
      {
        std::unique_lock lock(shared->mutex);
        shared->ready.wait(lock, [&] { return shared->dropped || shared->ended || !shared->chunks.empty(); });
        // After `ended` the rest of the queue is still drained; only `dropped` leaves chunks
        // behind.
        if (shared->dropped || shared->chunks.empty())
          break;
        chunk = std::move(shared->chunks.front());
        shared->chunks.pop_front();
        shared->queued -= chunk.size();
        // Waking at half the limit spares a callback per chunk: with 4 MiB, `waiting` is set above
        // 4 and cleared at 2.
        if (shared->waiting && shared->queued <= shared->maxQueued / 2) {
          shared->waiting = false;
          wake = true;
        }
      }
      if (wake) {
        QMetaObject::invokeMethod(shared->context, shared->onRoom, Qt::QueuedConnection);
      }
      // Chunks are still taken after an error, so the queue shrinks and a waiting caller is woken.
      if (outcome.error)
        continue;
      outcome.error = writeAll(fd, chunk);
      if (outcome.error) {
        shared->failed = true;
        continue;
      }
      hash.addData(chunk);
    }
    if (!outcome.error && ::fsync(fd) != 0)
      outcome.error = errno;
    outcome.sha256 = hash.result().toHex();
    return outcome;
  });
}

DownloadWriter::~DownloadWriter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->dropped = true;
    shared_->chunks.clear();
  }
  shared_->ready.notify_all();
  running_.waitForFinished();
}

void DownloadWriter::push(QByteArray chunk) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queued += chunk.size();
    shared_->chunks.push_back(std::move(chunk));
    if (shared_->queued > shared_->maxQueued)
      shared_->waiting = true;
  }
  shared_->ready.notify_one();
}

bool DownloadWriter::hasRoom() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queued <= shared_->maxQueued;
}

bool DownloadWriter::failed() const {
  return shared_->failed;
}

QFuture<WriteOutcome> DownloadWriter::finish() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
  }
  shared_->ready.notify_all();
  return running_;
}

}  // namespace tovrin::app
