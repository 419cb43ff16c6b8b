#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/clock.h"

namespace tovrin::base {

/// Manual time for tests: a Clock and Timers that only move when advance() is called. Due
/// timers fire in order of due time (then of start), each with the clock set to its due time.
class FakeTime final : public Clock, public Timers {
 public:
  explicit FakeTime(std::int64_t wall_start_ms = 1'700'000'000'000, std::int64_t monotonic_start_ms = 1'000'000);

  std::int64_t now_ms() const override { return wall_ms_; }
  std::int64_t monotonic_ms() const override { return mono_ms_; }

  TimerId start(std::int64_t delay_ms, std::function<void()> callback) override;
  TimerId start_repeating(std::int64_t period_ms, std::function<void()> callback) override;
  void cancel(TimerId id) override;

  /// Moves both clocks forward, firing every timer that falls due on the way.
  void advance(std::int64_t ms);
  /// Fires what is due now without moving time.
  void run_due() { advance(0); }
  /// Moves the wall clock alone (a user changing the clock, a time-zone test).
  void set_wall_ms(std::int64_t wall_ms) { wall_ms_ = wall_ms; }
  std::size_t pending() const { return timers_.size(); }
  /// Monotonic time at which the next timer falls due; -1 when none.
  std::int64_t next_due_ms() const;

 private:
  struct Entry {
    std::int64_t due_ms;
    std::int64_t period_ms;  // 0 for one-shot
    std::function<void()> callback;
  };
  std::int64_t wall_ms_;
  std::int64_t mono_ms_;
  TimerId next_id_ = 1;
  std::map<TimerId, Entry> timers_;
};

}  // namespace tovrin::base
