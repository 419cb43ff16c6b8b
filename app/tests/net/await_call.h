#pragma once

// Runs a REST call's task on the event loop until it ends, for tests against the local server.

#include <gtest/gtest.h>

#include <memory>

#include "app/tests/net/api_outcome.h"
#include "tests/support/dev_server.h"

namespace tovrin::app::test {

/// The call's value; a failure or a call that never ends fails the test.
template <typename T>
T await(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  capture(std::move(task), out);
  EXPECT_TRUE(tovrin::testing::spinUntil([&] { return out->done; }));
  EXPECT_FALSE(out->error.has_value()) << out->error->toString().toStdString();
  return out->value.value_or(T{});
}

}  // namespace tovrin::app::test
