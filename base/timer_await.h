#pragma once

#include <coroutine>
#include <cstdint>

#include "base/clock.h"

namespace tovrin::base {

/// `co_await delay(timers, ms)`: waits through the injected Timers, so a fake clock drives it.
/// The coroutine resumes on whatever thread the timer fires on (the owner's).
struct DelayAwaiter {
  Timers& timers;
  std::int64_t ms;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    timers.start(ms, [handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

inline DelayAwaiter delay(Timers& timers, std::int64_t ms) {
  return DelayAwaiter{timers, ms};
}

}  // namespace tovrin::base
