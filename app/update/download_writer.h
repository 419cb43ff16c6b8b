#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tovrin::app {

/// What the writer did with a whole download.
struct WriteOutcome {
  std::optional<int> error;  // the errno of the first failed write or sync
  QByteArray sha256;         // lower-case hex of everything handed over
};

/// Writes a download to its file and hashes it on a worker, so the event loop only hands chunks
/// over. At most `maxQueued` bytes wait for the worker: past that `hasRoom` is false and the caller
/// stops reading (its reply's own read buffer is bounded too); `onRoom` runs on `context`'s thread
/// once the worker has caught up.
class DownloadWriter {
 public:
  static constexpr std::int64_t kMaxQueuedBytes = 4 << 20;

  DownloadWriter(int fd, QObject* context, std::function<void()> onRoom, std::int64_t maxQueued = kMaxQueuedBytes);
  /// Ends the worker (what is queued is dropped) and waits for it.
  ~DownloadWriter();
  DownloadWriter(const DownloadWriter&) = delete;
  DownloadWriter& operator=(const DownloadWriter&) = delete;

  void push(QByteArray chunk);
  bool hasRoom() const;
  /// Whether a write has failed; later chunks are dropped.
  bool failed() const;
  /// No more chunks: the future is ready once everything queued is written, synced and hashed.
  QFuture<WriteOutcome> finish();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  QFuture<WriteOutcome> running_;
};

}  // namespace tovrin::app
