/*
 * Keeps a wall clock and a monotonic clock as plain numbers, with timers in a map ordered by id.
 * Due times are on the monotonic clock, so setting the wall clock moves no timer. Callbacks run
 * inside advance(), on the caller's thread, and nothing here locks.
 */
#include "base/fake_time.h"

#include <algorithm>
#include <utility>

namespace tovrin::base {

FakeTime::FakeTime(std::int64_t wall_start_ms, std::int64_t monotonic_start_ms)
    : wall_ms_(wall_start_ms), mono_ms_(monotonic_start_ms) {}

TimerId FakeTime::start(std::int64_t delay_ms, std::function<void()> callback) {
  const TimerId id = next_id_++;
  timers_.emplace(id, Entry{mono_ms_ + std::max<std::int64_t>(delay_ms, 0), 0, std::move(callback)});
  return id;
}

TimerId FakeTime::start_repeating(std::int64_t period_ms, std::function<void()> callback) {
  const TimerId id = next_id_++;
  // At least 1, since 0 marks a one-shot.
  const std::int64_t period = std::max<std::int64_t>(period_ms, 1);
  timers_.emplace(id, Entry{mono_ms_ + period, period, std::move(callback)});
  return id;
}

void FakeTime::cancel(TimerId id) {
  timers_.erase(id);
}

std::int64_t FakeTime::next_due_ms() const {
  std::int64_t best = -1;
  for (const auto& [id, e] : timers_) {
    if (best < 0 || e.due_ms < best) {
      best = e.due_ms;
    }
  }
  return best;
}

void FakeTime::advance(std::int64_t ms) {
  const std::int64_t target = mono_ms_ + std::max<std::int64_t>(ms, 0);
  for (;;) {
    // The earliest due timer; ties go to the one started first (the lower id).
    auto next = timers_.end();
    // Searched afresh each round, because the last callback may have started or cancelled timers.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due_ms <= target && (next == timers_.end() || it->second.due_ms < next->second.due_ms)) {
        next = it;
      }
    }
    if (next == timers_.end()) {
      break;
    }
    wall_ms_ += next->second.due_ms - mono_ms_;
    mono_ms_ = next->second.due_ms;
    std::function<void()> callback;
    if (next->second.period_ms > 0) {
      // Rescheduled before the call, so the callback can cancel its own timer. With period 10
      // started at 1000, advance(25) fires at 1010 and 1020 and leaves 1030 due.
      next->second.due_ms += next->second.period_ms;
      callback = next->second.callback;
    } else {
      callback = std::move(next->second.callback);
      timers_.erase(next);
    }
    callback();
  }
  wall_ms_ += target - mono_ms_;
  mono_ms_ = target;
}

}  // namespace tovrin::base
