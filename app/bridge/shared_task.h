#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tovrin::app {

/// One run of a task whose result any number of callers await: the first `get` starts it, later
/// ones wait for the same run. The owner keeps the run alive; all on one thread.
template <typename T>
class SharedTask {
 public:
  using Start = std::function<QCoro::Task<T>()>;

  explicit SharedTask(Start start) : start_(std::move(start)), state_(std::make_shared<State>()) {}
  SharedTask(const SharedTask&) = delete;
  SharedTask& operator=(const SharedTask&) = delete;

  QCoro::Task<T> get() {
    if (!started_) {
      started_ = true;
      driver_.emplace(drive(state_, start_()));
    }
    return wait(state_);
  }
  bool started() const { return started_; }
  bool done() const { return state_->done; }

 private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
  };
  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };

  static QCoro::Task<void> drive(std::shared_ptr<State> state, QCoro::Task<T> task) {
    try {
      state->value.emplace(co_await std::move(task));
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    auto waiters = std::exchange(state->waiters, {});
    for (auto h : waiters) {
      h.resume();
    }
  }
  static QCoro::Task<T> wait(std::shared_ptr<State> state) {
    Awaiter awaiter{state};
    co_await awaiter;
    if (state->error) {
      std::rethrow_exception(state->error);
    }
    // A copy: the task's return moves from what it is given, and the value is everyone's.
    T value = *state->value;
    co_return value;
  }

  Start start_;
  std::shared_ptr<State> state_;
  bool started_ = false;
  std::optional<QCoro::Task<void>> driver_;
};

}  // namespace tovrin::app
