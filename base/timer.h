#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"

namespace tovrin::base {

/// At most one pending timer on the injected Timers, for an owner that arms, re-arms and stops
/// one wait: arming cancels the previous one, the timer counts as stopped before a one-shot
/// callback runs (so the callback may arm it again), and destroying the handle cancels it.
/// Owner's thread only.
class Timer {
 public:
  explicit Timer(Timers& timers) : timers_(timers) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(std::int64_t delay_ms, std::function<void()> callback);
  void start_repeating(std::int64_t period_ms, std::function<void()> callback);
  void cancel();
  bool running() const { return id_.has_value(); }

 private:
  Timers& timers_;
  std::optional<TimerId> id_;
  // Bumped by every arming and cancel, so a callback of an earlier arming never runs.
  std::uint64_t arming_ = 0;
};

}  // namespace tovrin::base
