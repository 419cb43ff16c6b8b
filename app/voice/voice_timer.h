#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/diag/logger.h"
#include "base/clock.h"

namespace tovrin::app {

/// At most one pending timer on the injected Timers: arming cancels the previous one, and the
/// timer counts as stopped before its callback runs.
class VoiceTimer {
 public:
  explicit VoiceTimer(base::Timers& timers) : timers_(timers) {}
  ~VoiceTimer() { cancel(); }
  VoiceTimer(const VoiceTimer&) = delete;
  VoiceTimer& operator=(const VoiceTimer&) = delete;

  void start(std::int64_t delayMs, std::function<void()> callback);
  void startRepeating(std::int64_t periodMs, std::function<void()> callback);
  void cancel();
  bool running() const { return id_.has_value(); }

 private:
  base::Timers& timers_;
  std::optional<base::TimerId> id_;
  std::uint64_t arming_ = 0;
};

/// Runs a task nobody awaits; a failure that escapes it is logged on `log` as `what` + ": " + type.
void detachTask(QCoro::Task<void> task, Logger log, QString what);

/// The type name of a caught failure, for logs.
QString failureType(const std::exception_ptr& failure);

}  // namespace tovrin::app
