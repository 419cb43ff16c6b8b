/*
 * Holds back a co_awaited result until the test supplies it: wait() parks its handle in a shared
 * state, and give() stores the value and resumes the parked tasks; a wait() made afterwards
 * finishes at once.
 */
#pragma once

// An answer a test gives by hand: tasks awaiting it resume when the test calls give().

#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace tovrin::app::testing {

template <typename T>
class ManualAnswer {
 public:
  QCoro::Task<T> wait() { return waitOn(state_); }
  void give(T value) {
    state_->value = value;
    // Emptied before resuming, so a give() made by a resumed task cannot resume the same handles
    // twice.
    auto waiters = std::exchange(state_->waiters, {});
    for (auto h : waiters) {
      h.resume();
    }
  }
  std::size_t waiting() const { return state_->waiters.size(); }

 private:
  struct State {
    std::optional<T> value;
    std::vector<std::coroutine_handle<>> waiters;
  };
  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  // Static, with the state by value, so a waiting task can outlive the ManualAnswer.
  static QCoro::Task<T> waitOn(std::shared_ptr<State> state) {
    Awaiter awaiter{state};
    co_await awaiter;
    co_return *state->value;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tovrin::app::testing
