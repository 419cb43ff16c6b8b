#pragma once

#include <coroutine>
#include <vector>

namespace tovrin::testing {

/// A point a fake operation waits at until the test opens it. The awaiter points at the gate:
/// awaitables may be copied on their way into co_await.
class Gate {
 public:
  struct Wait {
    Gate* gate;
    bool await_ready() const noexcept { return gate->open_; }
    void await_suspend(std::coroutine_handle<> handle) { gate->waiting_.push_back(handle); }
    void await_resume() const noexcept {}
  };
  Wait wait() { return Wait{this}; }
  void open() {
    open_ = true;
    auto ready = std::move(waiting_);
    for (auto handle : ready) {
      handle.resume();
    }
  }

 private:
  bool open_ = false;
  std::vector<std::coroutine_handle<>> waiting_;
};

}  // namespace tovrin::testing
