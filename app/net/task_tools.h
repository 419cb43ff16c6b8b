#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "app/net/error_detail.h"
#include "base/clock.h"
#include "base/completion.h"

namespace tovrin::app {

/// The task's value or what it threw, in place of a try block around the co_await.
template <typename T>
QCoro::Task<base::Caught<T>> caught(QCoro::Task<T> task) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return base::Caught<T>::of({});
    } else {
      T value = co_await std::move(task);
      co_return base::Caught<T>::of(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_return base::Caught<T>::failed(error);
}

/// As caught(), for a call that may throw before its task exists: that counts as its failure too.
template <typename T, typename... Args>
QCoro::Task<base::Caught<T>> caughtCall(std::function<QCoro::Task<T>(Args...)> call, Args... args) {
  std::exception_ptr error;
  try {
    QCoro::Task<T> task = call(std::move(args)...);
    auto catching = caught(std::move(task));
    co_return co_await std::move(catching);
  } catch (...) {
    error = std::current_exception();
  }
  co_return base::Caught<T>::failed(error);
}

namespace detail {
template <typename T>
QCoro::Task<void> settleFrom(base::Completion<T> done, QCoro::Task<T> task) {
  // Named: GCC 12 mishandles a non-trivial temporary inside a co_await expression.
  auto catching = caught(std::move(task));
  base::Caught<T> result = co_await std::move(catching);
  done.settle(std::move(result));
}
}  // namespace detail

/// Runs the task into a completion that any number of waiters await; the task runs to its end
/// whether anyone still waits or not.
template <typename T>
base::Completion<T> completionOf(QCoro::Task<T> task) {
  base::Completion<T> done;
  detail::settleFrom<T>(done, std::move(task));
  return done;
}

/// The task's result, or TimeoutFailure once `ms` passed on the injected timers; a late task runs
/// on unobserved.
template <typename T>
QCoro::Task<T> awaitWithin(base::Timers& timers, std::int64_t ms, QCoro::Task<T> task) {
  const base::Completion<T> done = completionOf<T>(std::move(task));
  auto wait = done.within(timers, ms);
  const bool inTime = co_await wait;
  if (!inTime)
    throw TimeoutFailure();
  if constexpr (std::is_void_v<T>) {
    done.result().get();
  } else {
    co_return done.result().get();
  }
}

}  // namespace tovrin::app
