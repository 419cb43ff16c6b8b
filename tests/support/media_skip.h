#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <initializer_list>

#include "tests/support/livekit_server.h"

namespace tovrin::testing {

/// For a test that needs outside programs (a livekit-server, the browser peer, Redis): skips it
/// for the first reason that is not empty, or fails it under CI, where every LiveKit test must
/// run. True when it did, and the caller returns.
inline bool skippedFor(std::initializer_list<QString> reasons) {
  for (const QString& why : reasons) {
    if (why.isEmpty()) {
      continue;
    }
    if (LiveKitServer::mustRun()) {
      [&why] { FAIL() << why.toStdString(); }();  // fatal: a fixture's body does not run
    } else {
      [&why] { GTEST_SKIP() << why.toStdString(); }();
    }
    return true;
  }
  return false;
}

}  // namespace tovrin::testing
