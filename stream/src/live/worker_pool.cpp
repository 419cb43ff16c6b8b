/*
 * Hands calls to a Qt object's event loop until closed, and ends a thread pool within a time
 * limit.
 */
#include "stream/src/live/worker_pool.h"

#include <QMetaObject>

#include <vector>

namespace tovrin::stream {

bool LoopPoster::post(std::function<void()> call) {
  // Held across the queuing, so close() cannot clear context_ between the check and its use.
  std::lock_guard lock(mutex_);
  if (context_ == nullptr) {
    return false;
  }
  QMetaObject::invokeMethod(context_, std::move(call), Qt::QueuedConnection);
  return true;
}

void LoopPoster::close() {
  std::lock_guard lock(mutex_);
  context_ = nullptr;
}

bool shut_down_workers(std::unique_ptr<QThreadPool> pool, int limit_ms) {
  if (pool->waitForDone(limit_ms)) {
    return true;
  }
  static std::mutex mutex;
  static std::vector<QThreadPool*> left;
  std::lock_guard lock(mutex);
  left.push_back(pool.release());
  return false;
}

}  // namespace tovrin::stream
