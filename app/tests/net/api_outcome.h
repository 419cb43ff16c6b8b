#pragma once

// What a REST call ended with, for tests that drive a call's task from the event loop.

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include "app/net/tovrin_api.h"

namespace tovrin::app::test {

template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::optional<ApiException> error;
};

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value = co_await std::move(task);
  } catch (const ApiException& e) {
    out->error = e;
  }
  out->done = true;
}

}  // namespace tovrin::app::test
