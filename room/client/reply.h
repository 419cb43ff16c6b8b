#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <memory>
#include <optional>

namespace tovrin::room {

/// A one-time answer that a coroutine can co_await on the owner's thread. The waiter is resumed
/// from the event loop, never inside the call that set the answer.
template <typename T>
class Reply {
 public:
  explicit Reply(QObject* context) : state_(std::make_shared<State>()) { state_->context = context; }
  /// For a waiter that only hands the answer on and never touches the owner again: it is resumed
  /// from the application's loop, so it is answered even when the owner goes before that turn.
  static Reply handingOn() { return Reply(nullptr); }

  void set(T value) const {
    if (state_->value) {
      return;
    }
    state_->value = std::move(value);
    if (auto waiter = std::exchange(state_->waiter, {})) {
      QMetaObject::invokeMethod(
          state_->context.data() ? state_->context.data() : QCoreApplication::instance(), [waiter] { waiter.resume(); },
          Qt::QueuedConnection);
    }
  }
  bool done() const { return state_->value.has_value(); }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<typename Reply::State> state;
      bool await_ready() const { return state->value.has_value(); }
      void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
      T await_resume() { return *state->value; }
    };
    return Awaiter{state_};
  }

 private:
  struct State {
    QPointer<QObject> context;
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tovrin::room
