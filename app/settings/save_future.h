#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovrin::app {

/// The completion of one settings save: done when a write carrying that value (or a newer one)
/// finished, with that write's error when it failed. Awaitable from a coroutine, or observed with
/// onDone; both run on the store's thread.
class SaveFuture {
 public:
  struct State {
    std::optional<base::Result<void>> result;
    std::vector<std::function<void(const base::Result<void>&)>> callbacks;
    std::vector<std::coroutine_handle<>> waiters;

    void complete(base::Result<void> r) {
      result = std::move(r);
      auto cbs = std::move(callbacks);
      auto ws = std::move(waiters);
      for (auto& cb : cbs) {
        cb(*result);
      }
      for (auto w : ws) {
        w.resume();
      }
    }
  };

  explicit SaveFuture(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool isDone() const { return state_->result.has_value(); }
  /// Only meaningful once done.
  const base::Result<void>& result() const { return *state_->result; }
  void onDone(std::function<void(const base::Result<void>&)> callback) const {
    if (isDone()) {
      callback(*state_->result);
    } else {
      state_->callbacks.push_back(std::move(callback));
    }
  }

  bool await_ready() const noexcept { return isDone(); }
  void await_suspend(std::coroutine_handle<> h) const { state_->waiters.push_back(h); }
  base::Result<void> await_resume() const { return *state_->result; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrin::app
