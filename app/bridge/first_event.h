#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>

#include "app/bridge/event_stream.h"

namespace tovrin::app {

/// The first event of a stream, then the stream cancelled; none when it ends first. An error of
/// the stream is thrown.
template <typename T>
QCoro::Task<std::optional<T>> firstEvent(EventStreamPtr<T> stream) {
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;
    void finish() {
      done = true;
      if (auto h = std::exchange(waiter, {})) {
        h.resume();
      }
    }
  };
  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<EventStream<T>> weak = stream;
  stream->listen(
      [state, weak](const T& event) {
        if (state->done) {
          return;
        }
        state->value = event;
        if (auto s = weak.lock()) {
          s->cancel();
        }
        state->finish();
      },
      [state](std::exception_ptr error) {
        state->error = error;
        state->finish();
      },
      [state] { state->finish(); });
  Awaiter awaiter{state};
  co_await awaiter;
  if (state->error) {
    std::rethrow_exception(state->error);
  }
  co_return state->value;
}

}  // namespace tovrin::app
