#pragma once

#include <QCoreApplication>

#include <optional>

#include <qcoro6/qcoro/qcorotask.h>

namespace tovrin::app::test {

/// QCoro's waitFor needs an application object for its event loop.
inline void ensureApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "tovrin-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
}

template <typename T>
QCoro::Task<void> storeInto(QCoro::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await task);
}

/// Runs the task to its end; works for results without a default value, unlike waitFor alone.
template <typename T>
T run(QCoro::Task<T>&& task) {
  ensureApp();
  std::optional<T> out;
  QCoro::waitFor(storeInto(std::move(task), out));
  return std::move(*out);
}

}  // namespace tovrin::app::test
