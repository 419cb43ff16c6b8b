/*
 * Gathers log records in memory and appends them to detailed.log, beside one older file kept by a
 * rotation and a small file holding an offset. append fills pending_, and writePending moves it to
 * the descriptor once the threshold is reached, the timer fires or a flush asks for it. The mutex
 * guards the buffer, the descriptor, the counters and the timer state. The private helpers reopen,
 * closeHandle, armFlush and writePending do not lock, so their callers must hold it already. Reads
 * flush first and then use a descriptor of their own.
 */
#include "app/diag/detailed_log_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tovrin::app {

namespace {

base::Error fileError(const char* operation, const QString& path, int err) {
  return base::make_error("file", std::string(operation) + " " + path.toStdString() + ": " + std::strerror(err) +
                                      " (os error " + std::to_string(err) + ")");
}

QByteArray encodePath(const QString& path) {
  return QFile::encodeName(path);
}

/// -1 when the file does not exist; the error in `err` when it cannot be looked at.
std::int64_t fileSize(const QString& path, int& err) {
  struct stat st {};
  err = 0;
  if (::stat(encodePath(path).constData(), &st) != 0) {
    // A missing file is an answer, not an error: the result is -1 with err left at 0.
    err = errno == ENOENT ? 0 : errno;
    return -1;
  }
  return st.st_size;
}

// May return fewer bytes than asked for: a file that ends early gives what it had.
base::Result<QByteArray> readRange(const QString& path, std::int64_t start, std::int64_t count) {
  const int fd = ::open(encodePath(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fileError("open", path, errno);
  }
  QByteArray out(qsizetype(count), Qt::Uninitialized);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out.data() + done, size_t(count - done), off_t(start + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fileError("read", path, e);
    }
    if (n == 0) {
      break;
    }
    done += n;
  }
  ::close(fd);
  out.truncate(qsizetype(done));
  return out;
}

// A file that is not there counts as deleted, so clearing or rotating works when nothing was
// written before.
base::Result<void> removeIfThere(const QString& path) {
  if (::unlink(encodePath(path).constData()) != 0 && errno != ENOENT) {
    return fileError("delete", path, errno);
  }
  return {};
}

}  // namespace

FileDetailedLogStore::FileDetailedLogStore(QString folder, const base::Clock& clock, base::Timers& timers,
                                           QObject* parent)
    : QObject(parent), folder_(std::move(folder)), clock_(clock), timers_(timers) {
  if (!QDir().mkpath(folder_)) {
    openError_ = base::make_error("file", "cannot create the folder " + folder_.toStdString());
    return;
  }
  std::lock_guard lock(mutex_);
  if (auto opened = reopen(); !opened) {
    openError_ = opened.error();
  }
}

FileDetailedLogStore::~FileDetailedLogStore() {
  std::lock_guard lock(mutex_);
  if (flushTimer_ != 0) {
    timers_.cancel(flushTimer_);
    flushTimer_ = 0;
  }
  writePending();
  closeHandle();
}

// Expects fd_ to be closed, or the old descriptor would leak. The size and the full flag are taken
// from the file itself, so a restart goes on counting where the last run stopped. On failure fd_
// stays negative and writePending discards what is appended.
base::Result<void> FileDetailedLogStore::reopen() {
  const QString path = logPath();
  // Opened for reading too, because the last byte is read back below.
  fd_ = ::open(encodePath(path).constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int e = errno;
    written_ = 0;
    full_ = false;
    return fileError("open", path, e);
  }
  struct stat st {};
  written_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  full_ = written_ >= kSizeLimit;
  // A record torn by a stop mid-write has no line end: the next record starts a line of its own.
  // (A tail of NUL bytes is space the file system reserved, not a record.)
  if (written_ > 0 && !full_) {
    char last = '\n';
    if (::pread(fd_, &last, 1, off_t(written_ - 1)) == 1 && last != '\n' && last != '\0' &&
        ::write(fd_, "\n", 1) == 1) {
      ++written_;
    }
  }
  return {};
}

void FileDetailedLogStore::closeHandle() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FileDetailedLogStore::append(const QString& record) {
  std::lock_guard lock(mutex_);
  if (full_) {
    return;
  }
  QByteArray bytes = (record + QLatin1Char('\n')).toUtf8();
  // Pending bytes count towards the limit. With 268,435,400 bytes written, none pending and a
  // record of 61 bytes, the sum 268,435,461 passes 268,435,456, so the notice takes the record's
  // place. The notice itself may end slightly past the limit.
  if (written_ + pending_.size() + bytes.size() > kSizeLimit) {
    // An orderly stop: one line that says so, then nothing until the file is sent and rotated.
    full_ = true;
    bytes =
        (QDateTime::fromMSecsSinceEpoch(clock_.now_ms(), Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
         QStringLiteral("Z WARNING diag: the detailed log is full; nothing more is kept until it is sent\n"))
            .toUtf8();
  }
  pending_.append(bytes);
  // This write runs on the thread that logged, with the lock held.
  if (pending_.size() >= kWriteThreshold) {
    writePending();
    return;
  }
  // The flag is set before the timer exists, so a burst of records from other threads posts one
  // request, not one for each record.
  if (!flushArmed_) {
    flushArmed_ = true;
    if (QThread::currentThread() == thread()) {
      armFlush();
    } else {
      QMetaObject::invokeMethod(
          this,
          [this] {
            // The queued call runs after append has released the lock, so it takes the lock
            // itself.
            std::lock_guard relock(mutex_);
            armFlush();
          },
          Qt::QueuedConnection);
    }
  }
}

void FileDetailedLogStore::armFlush() {
  // A posted request can arrive late, after clear dropped the flag or while a timer already runs;
  // either way there is nothing to start.
  if (!flushArmed_ || flushTimer_ != 0) {
    return;
  }
  flushTimer_ = timers_.start(kFlushDelayMs, [this] {
    std::lock_guard lock(mutex_);
    // Zeroed before the write, or writePending would try to cancel a timer that has already fired.
    flushTimer_ = 0;
    flushArmed_ = false;
    writePending();
  });
}

void FileDetailedLogStore::writePending() {
  // A write off the event loop leaves the timer alone: it finds nothing pending when it fires.
  if (flushTimer_ != 0 && QThread::currentThread() == thread()) {
    timers_.cancel(flushTimer_);
    flushTimer_ = 0;
    flushArmed_ = false;
  }
  // Without a file the bytes are dropped, so the buffer cannot grow without end.
  if (fd_ < 0) {
    pending_.clear();
    return;
  }
  if (pending_.isEmpty()) {
    return;
  }
  // The buffer is emptied before writing, so a failed write is not repeated and cannot put the
  // same records in the file twice.
  const QByteArray bytes = std::exchange(pending_, QByteArray());
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // Those bytes are lost; the length keeps to what the file holds.
      struct stat st {};
      written_ = ::fstat(fd_, &st) == 0 ? st.st_size : written_;
      return;
    }
    done += n;
  }
  written_ += bytes.size();
}

void FileDetailedLogStore::flush() {
  std::lock_guard lock(mutex_);
  writePending();
}

std::int64_t FileDetailedLogStore::length() const {
  std::lock_guard lock(mutex_);
  return (fd_ >= 0 ? written_ : 0) + pending_.size();
}

bool FileDetailedLogStore::full() const {
  std::lock_guard lock(mutex_);
  return full_;
}

base::Result<QByteArray> FileDetailedLogStore::read(std::int64_t start, std::int64_t end) {
  // flush locks the mutex, which is not recursive, so this must not be called with it held.
  flush();
  if (end <= start) {
    return QByteArray();
  }
  return readRange(logPath(), start, end - start);
}

base::Result<QString> FileDetailedLogStore::readTail(std::int64_t* end) {
  flush();
  std::int64_t budget = kTailSize;
  bool cut = false;
  std::vector<QByteArray> pieces;
  // The newest file comes first and has first claim on the budget; each older piece is then put in
  // front, which restores time order. A detailed.log of 3 MiB leaves 5 MiB for detailed.1.log.
  for (const QString& path : {logPath(), oldLogPath()}) {
    int err = 0;
    const std::int64_t size = fileSize(path, err);
    if (err != 0) {
      return fileError("stat", path, err);
    }
    if (end != nullptr && path == logPath()) {
      *end = std::max<std::int64_t>(size, 0);
    }
    if (budget <= 0 || size < 0) {
      continue;
    }
    const std::int64_t n = std::min(size, budget);
    if (n < size) {
      // The byte before the cut tells whether the tail starts on a whole record: after a line end
      // nothing needs dropping. A cut uses up the budget, so it can only concern the earliest
      // piece.
      auto before = readRange(path, size - n - 1, 1);
      if (!before) {
        return before.error();
      }
      cut = before.value() != "\n";
    }
    auto bytes = readRange(path, size - n, n);
    if (!bytes) {
      return bytes.error();
    }
    pieces.insert(pieces.begin(), std::move(bytes.value()));
    budget -= n;
  }
  QByteArray joined;
  for (const auto& p : pieces) {
    joined.append(p);
  }
  if (cut) {
    // The torn first line goes; if no line end follows, nothing whole is left.
    const qsizetype nl = joined.indexOf('\n');
    joined = nl < 0 ? QByteArray() : joined.mid(nl + 1);
  }
  return QString::fromUtf8(joined);
}

base::Result<void> FileDetailedLogStore::saveOffset(std::int64_t offset) {
  // Written beside and renamed over the old one: a stop half-way leaves the old offset, never an
  // empty file that would send the whole log again.
  const QString path = offsetPath();
  const QString temporary = path + QStringLiteral(".tmp");
  const QByteArray text = QByteArray::number(qint64(offset));
  const int fd = ::open(encodePath(temporary).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fileError("open", temporary, errno);
  }
  const ssize_t n = ::write(fd, text.constData(), size_t(text.size()));
  const int e = errno;
  const bool synced = n == text.size() && ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  if (n != text.size() || !synced) {
    (void)removeIfThere(temporary);
    // A short write sets no errno, so it is reported as a full disk.
    return fileError("write", temporary, n < 0 ? e : n != text.size() ? ENOSPC : syncError);
  }
  if (::rename(encodePath(temporary).constData(), encodePath(path).constData()) != 0) {
    const int renameError = errno;
    (void)removeIfThere(temporary);
    return fileError("rename", temporary, renameError);
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored.
  if (const int dir = ::open(encodePath(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

base::Result<std::int64_t> FileDetailedLogStore::loadOffset() {
  const QString path = offsetPath();
  int err = 0;
  const std::int64_t size = fileSize(path, err);
  if (err != 0) {
    return fileError("stat", path, err);
  }
  if (size < 0) {
    return std::int64_t(0);
  }
  // A 64-bit number fits easily in 64 bytes, so a damaged, huge file is not read whole.
  auto bytes = readRange(path, 0, std::min<std::int64_t>(size, 64));
  if (!bytes) {
    return bytes.error();
  }
  bool ok = false;
  const qint64 value = QString::fromUtf8(bytes.value()).trimmed().toLongLong(&ok);
  // A stop after a rotation but before the offset was reset leaves the old number, which is past
  // the end of the new, short file; sending then starts at 0.
  if (!ok || value < 0 || value > length()) {
    return std::int64_t(0);
  }
  return std::int64_t(value);
}

base::Result<void> FileDetailedLogStore::rotate() {
  std::lock_guard lock(mutex_);
  // Pending records belong to the old file, so they are written before it is renamed.
  writePending();
  closeHandle();
  base::Result<void> outcome = removeIfThere(oldLogPath());
  if (outcome && ::rename(encodePath(logPath()).constData(), encodePath(oldLogPath()).constData()) != 0 &&
      errno != ENOENT) {
    outcome = fileError("rename", logPath(), errno);
  }
  // Runs even when the delete or rename failed, so logging goes on, if need be in the same file.
  // The first error is the one returned.
  auto opened = reopen();
  return outcome ? opened : outcome;
}

base::Result<void> FileDetailedLogStore::clear() {
  std::lock_guard lock(mutex_);
  if (flushTimer_ != 0) {
    timers_.cancel(flushTimer_);
    flushTimer_ = 0;
  }
  flushArmed_ = false;
  // Dropped, not written: the file they would go to is about to be deleted.
  pending_.clear();
  closeHandle();
  base::Result<void> outcome;
  for (const QString& path : {logPath(), oldLogPath(), offsetPath()}) {
    // One failed delete does not stop the others; the first error is kept.
    if (auto removed = removeIfThere(path); !removed && outcome) {
      outcome = removed;
    }
  }
  auto opened = reopen();
  return outcome ? opened : outcome;
}

}  // namespace tovrin::app
