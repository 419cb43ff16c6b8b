#pragma once

#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <vector>

#include "app/diag/logger.h"
#include "base/clock.h"
#include "base/completion.h"

namespace tovrin::app {

/// What the quit takes off the controller. An empty function stands for a part that is not there.
struct QuitParts {
  std::function<QCoro::Task<void>()> closeStreams;
  std::function<QCoro::Task<void>()> closeVoice;
  std::function<QCoro::Task<void>()> detailedLogsExit;
  std::function<void()> endOutbox;               // ends it with the reason "exit" and drops it
  std::function<QCoro::Task<void>()> closeLink;  // cancels the subscriptions, then closes
};

/// The orderly quit: runs once per process; every caller awaits that one run. Each step is bounded
/// or wrapped, so the quit always completes. Event-loop thread only.
class QuitSequence : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kCloseLimitMs = 3'000;
  static constexpr std::int64_t kLogsLimitMs = 3'000;

  /// `take` moves the parts off the controller (they are none there afterwards).
  QuitSequence(base::Timers& timers, std::function<QuitParts()> take, QObject* parent = nullptr);
  ~QuitSequence() override;

  QCoro::Task<void> shutdown();
  bool started() const { return started_; }
  bool done() const { return ended_.done(); }

 private:
  QCoro::Task<void> _shutdownNow();
  void finish();

  base::Timers& timers_;
  std::function<QuitParts()> take_;
  Logger log_{"app"};
  bool started_ = false;
  base::Completion<> ended_;
};

}  // namespace tovrin::app
