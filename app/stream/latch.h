#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/completion.h"

namespace tovrin::app {

/// A one-time event that coroutines wait for, with or without a bound on the injected Timers.
/// Shared, so that a wait keeps it alive; event-loop thread only.
class Latch {
 public:
  bool isSet() const { return set_.done(); }
  void set() { set_.complete(); }
  void onSet(std::function<void()> callback) {
    set_.onDone([callback = std::move(callback)](const base::Caught<void>&) { callback(); });
  }
  const base::Completion<>& completion() const { return set_; }

 private:
  base::Completion<> set_;
};

using LatchPtr = std::shared_ptr<Latch>;

/// `LatchWait w{latch, &timers, ms}; co_await w;` gives true when the latch was set, false when `ms`
/// passed first. Without timers it waits without a bound. Keep it a named local: GCC 12 frees
/// such a temporary inside a co_await expression too early.
struct LatchWait {
  LatchPtr latch;
  base::Timers* timers = nullptr;
  std::int64_t ms = -1;
  std::optional<base::Completion<>::Bounded> bounded = std::nullopt;

  bool await_ready() const noexcept { return latch->isSet(); }
  void await_suspend(std::coroutine_handle<> handle) {
    if (timers && ms >= 0) {
      bounded.emplace(latch->completion().within(*timers, ms));
      bounded->await_suspend(handle);
    } else {
      latch->onSet([handle] { handle.resume(); });
    }
  }
  bool await_resume() const noexcept { return !bounded || bounded->await_resume(); }
};

}  // namespace tovrin::app
