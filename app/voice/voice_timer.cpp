/*
 * Keeps one timer at a time on the injected timers. Arming and cancelling both raise a counter,
 * and a callback does its work only while the number it captured is still current.
 */
#include "app/voice/voice_timer.h"

#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"

namespace tovrin::app {

void VoiceTimer::start(std::int64_t delayMs, std::function<void()> callback) {
  cancel();
  const auto arming = ++arming_;
  id_ = timers_.start(delayMs, [this, arming, callback = std::move(callback)] {
    if (arming != arming_) {
      return;
    }
    // Cleared before the call so that the callback may arm this timer again; clearing afterwards
    // would wipe the new id.
    id_.reset();
    callback();
  });
}

void VoiceTimer::startRepeating(std::int64_t periodMs, std::function<void()> callback) {
  cancel();
  const auto arming = ++arming_;
  // Here id_ stays set between ticks, so running() holds until a cancel.
  id_ = timers_.start_repeating(periodMs, [this, arming, callback = std::move(callback)] {
    if (arming == arming_) {
      callback();
    }
  });
}

void VoiceTimer::cancel() {
  ++arming_;
  if (id_) {
    timers_.cancel(*id_);
    id_.reset();
  }
}

void detachTask(QCoro::Task<void> task, Logger log, QString what) {
  spawnNamed(std::move(task), std::move(log), std::move(what), {.text = EscapeLog::Text::type});
}

QString failureType(const std::exception_ptr& failure) {
  return exceptionTypeName(failure);
}

}  // namespace tovrin::app
