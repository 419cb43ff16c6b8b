/*
 * Gives each callback the number of its arming and runs it only while arming_ still holds that
 * number.
 */
#include "base/timer.h"

namespace tovrin::base {

void Timer::start(std::int64_t delay_ms, std::function<void()> callback) {
  cancel();
  // On a new timer cancel() makes arming_ 1 and this makes it 2.
  const auto arming = ++arming_;
  id_ = timers_.start(delay_ms, [this, arming, callback = std::move(callback)] {
    if (arming != arming_) {
      return;
    }
    id_.reset();
    callback();
  });
}

void Timer::start_repeating(std::int64_t period_ms, std::function<void()> callback) {
  cancel();
  const auto arming = ++arming_;
  id_ = timers_.start_repeating(period_ms, [this, arming, callback = std::move(callback)] {
    if (arming == arming_) {
      callback();
    }
  });
}

void Timer::cancel() {
  ++arming_;
  if (id_) {
    timers_.cancel(*id_);
    id_.reset();
  }
}

}  // namespace tovrin::base
