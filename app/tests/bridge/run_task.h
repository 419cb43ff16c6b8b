#pragma once

// Runs the event loop until a task finishes (bounded), for tests of asynchronous code.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace tovrin::app::testing {

/// Processes events until `done` holds or ten seconds pass; false on the time-out.
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) {
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}

inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr& error, bool& done) {
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}

/// The task's value; its failure is rethrown.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto waiter = capture(std::move(task), value, error, done);
  if (!spinUntil([&] { return done; })) {
    throw std::runtime_error("the task did not finish within ten seconds");
  }
  if (error) {
    std::rethrow_exception(error);
  }
  return std::move(*value);
}

inline void run(QCoro::Task<void> task) {
  std::exception_ptr error;
  bool done = false;
  auto waiter = captureVoid(std::move(task), error, done);
  if (!spinUntil([&] { return done; })) {
    throw std::runtime_error("the task did not finish within ten seconds");
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace tovrin::app::testing
