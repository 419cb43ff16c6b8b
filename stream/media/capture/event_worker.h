#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/named_thread.h"

namespace tovrin::stream_media {

/// An auto-reset wake-up event with the stop flag of the worker that waits on it.
class WorkerEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_all();
  }
  /// True when signalled within the limit (the signal is then consumed).
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const bool got = cv_.wait_for(lock, limit, [&] { return signalled_; });
    signalled_ = false;
    return got;
  }
  std::atomic<bool> stop{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

/// An event-driven worker thread: its body waits on the event and checks the stop flag.
struct EventWorker {
  std::shared_ptr<WorkerEvent> event = std::make_shared<WorkerEvent>();
  std::optional<base::NamedThread> thread;
};

/// Sets the stop flag, wakes the worker and joins it. A worker that has not ended within a second
/// is let go (logged): a stuck body must not hang the teardown. A second call only sets the flag.
void stop_thread(EventWorker& worker);

}  // namespace tovrin::stream_media
