#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"

namespace tovrin::app {

/// A one-time event that coroutines wait for, with or without a bound on the injected Timers.
/// Shared, so that a wait keeps it alive; event-loop thread only.
class Latch {
 public:
  bool isSet() const { return set_; }
  void set() {
    if (set_)
      return;
    set_ = true;
    auto waiting = std::move(waiters_);
    for (auto& w : waiting)
      w();
  }
  void onSet(std::function<void()> callback) {
    if (set_)
      callback();
    else
      waiters_.push_back(std::move(callback));
  }

 private:
  bool set_ = false;
  std::vector<std::function<void()>> waiters_;
};

using LatchPtr = std::shared_ptr<Latch>;

/// `LatchWait w{latch, &timers, ms}; co_await w;` gives true when the latch was set, false when `ms`
/// passed first. Without timers it waits without a bound. Keep it a named local: GCC 12 frees
/// such a temporary inside a co_await expression too early.
struct LatchWait {
  LatchPtr latch;
  base::Timers* timers = nullptr;
  std::int64_t ms = -1;

  struct State {
    bool done = false;
    bool timedOut = false;
    base::TimerId timer = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  bool await_ready() const noexcept { return latch->isSet(); }
  void await_suspend(std::coroutine_handle<> handle) {
    auto s = state;
    base::Timers* t = timers;
    if (t && ms >= 0) {
      s->timer = t->start(ms, [s, handle] {
        if (s->done)
          return;
        s->done = true;
        s->timedOut = true;
        handle.resume();
      });
    }
    latch->onSet([s, t, handle] {
      if (s->done)
        return;
      s->done = true;
      if (t && s->timer)
        t->cancel(s->timer);
      handle.resume();
    });
  }
  bool await_resume() const noexcept { return !state->timedOut; }
};

}  // namespace tovrin::app
