#pragma once

#include <QObject>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <mutex>

namespace tovrin::stream {

/// Runs calls from any thread on the loop of `context`; once closed, nothing more is delivered.
class LoopPoster {
 public:
  explicit LoopPoster(QObject* context) : context_(context) {}
  /// False once closed.
  bool post(std::function<void()> call);
  void close();

 private:
  std::mutex mutex_;
  QObject* context_;
};

/// Gives the pool's tasks up to `limit_ms` to finish (0: not waiting). True when they did; a pool
/// whose tasks still run is left, reachable, to the process exit, since destroying it would wait
/// for them without a limit.
bool shut_down_workers(std::unique_ptr<QThreadPool> pool, int limit_ms);

/// How long an ordinary end waits for the workers' tasks.
inline constexpr int kWorkersLimitMs = 1000;

}  // namespace tovrin::stream
