#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <utility>

#include "app/net/task_tools.h"
#include "base/completion.h"

namespace tovrin::app {

/// One run of a task whose result any number of callers await: the first `get` starts it, later
/// ones wait for the same run. All on one thread.
template <typename T>
class SharedTask {
 public:
  using Start = std::function<QCoro::Task<T>()>;

  explicit SharedTask(Start start) : start_(std::move(start)) {}
  SharedTask(const SharedTask&) = delete;
  SharedTask& operator=(const SharedTask&) = delete;

  QCoro::Task<T> get() {
    if (!run_)
      run_.emplace(completionOf<T>(start_()));
    return wait(*run_);
  }
  bool started() const { return run_.has_value(); }
  bool done() const { return run_ && run_->done(); }

 private:
  // Each caller gets a copy: the task's return moves from what it is given, and the value is everyone's.
  static QCoro::Task<T> wait(base::Completion<T> run) {
    T value = co_await run;
    co_return value;
  }

  Start start_;
  std::optional<base::Completion<T>> run_;
};

}  // namespace tovrin::app
