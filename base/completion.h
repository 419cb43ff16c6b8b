#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace tovrin::base {

/// A value, or the failure that came in its place.
template <typename T>
class Caught {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static Caught of(Value value) { return Caught(std::move(value), nullptr); }
  static Caught failed(std::exception_ptr error) { return Caught(std::nullopt, std::move(error)); }

  bool ok() const { return !error_; }
  const std::exception_ptr& error() const { return error_; }
  /// Only when ok.
  const Value& value() const& { return *value_; }
  Value& value() & { return *value_; }

  /// The value, or the failure thrown again.
  T get() const& {
    if (error_)
      std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>)
      return *value_;
  }
  T get() && {
    if (error_)
      std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>)
      return std::move(*value_);
  }

 private:
  Caught(std::optional<Value> value, std::exception_ptr error) : value_(std::move(value)), error_(std::move(error)) {}
  std::optional<Value> value_;
  std::exception_ptr error_;
};

/// A one-shot result that coroutines await and callbacks observe. It is completed once (later
/// completions are ignored) from code on the owner's loop — a reply, a timer, a worker's hand-back —
/// and then resumes its callbacks, then its waiters, in the order they came. Copies share one
/// state, so a waiter keeps it alive. Await a named one: GCC 12 mishandles a non-trivial
/// temporary inside a co_await expression.
template <typename T = void>
class Completion {
 public:
  using Value = typename Caught<T>::Value;

  Completion() : state_(std::make_shared<State>()) {}

  bool done() const { return state_->result.has_value(); }
  /// Only when done.
  const Caught<T>& result() const { return *state_->result; }

  void complete(Value value = {}) { finish(state_, Caught<T>::of(std::move(value))); }
  void fail(std::exception_ptr error) { finish(state_, Caught<T>::failed(std::move(error))); }
  void settle(Caught<T> result) { finish(state_, std::move(result)); }

  void onDone(std::function<void(const Caught<T>&)> callback) const {
    if (done())
      callback(*state_->result);
    else
      state_->callbacks.push_back(std::move(callback));
  }

  bool await_ready() const noexcept { return done(); }
  void await_suspend(std::coroutine_handle<> handle) const { state_->waiters.push_back(handle); }
  /// A copy of the value for each waiter, or the failure thrown again.
  T await_resume() const { return state_->result->get(); }

  /// `auto wait = done.within(timers, ms); co_await wait;` gives true once completed, false when
  /// `ms` passed first on the injected timers.
  struct Bounded {
    std::shared_ptr<typename Completion::State> state;
    Timers& timers;
    std::int64_t ms;
    std::shared_ptr<bool> timedOut = std::make_shared<bool>(false);

    bool await_ready() const noexcept { return state->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) {
      auto gone = timedOut;
      auto settled = std::make_shared<bool>(false);
      const TimerId timer = timers.start(ms, [gone, settled, handle] {
        if (*settled)
          return;
        *settled = true;
        *gone = true;
        handle.resume();
      });
      Timers* t = &timers;
      state->callbacks.push_back([settled, t, timer, handle](const Caught<T>&) {
        if (*settled)
          return;
        *settled = true;
        t->cancel(timer);
        handle.resume();
      });
    }
    bool await_resume() const noexcept { return !*timedOut; }
  };
  Bounded within(Timers& timers, std::int64_t ms) const { return Bounded{state_, timers, ms}; }

 private:
  struct State {
    std::optional<Caught<T>> result;
    std::vector<std::function<void(const Caught<T>&)>> callbacks;
    std::vector<std::coroutine_handle<>> waiters;
  };

  // Holds the state while it resumes: a waiter may drop the last other copy.
  static void finish(std::shared_ptr<State> state, Caught<T> result) {
    if (state->result)
      return;
    state->result.emplace(std::move(result));
    auto callbacks = std::exchange(state->callbacks, {});
    auto waiters = std::exchange(state->waiters, {});
    for (auto& callback : callbacks)
      callback(*state->result);
    for (auto handle : waiters)
      handle.resume();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tovrin::base
