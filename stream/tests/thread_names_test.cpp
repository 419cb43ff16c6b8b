/*
 * Checks that a detached thread answers to its full name inside the process while the kernel holds
 * only the first 15 bytes, and that an exception thrown by its body ends as one line in the thread
 * log sink. Promises carry the results back, as a detached thread cannot be joined.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/named_thread.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

TEST(SpawnDetached, RunsUnderItsNameInsideTheCatchAll) {
  // Shared, so the thread's copy keeps the promise alive if the wait below times out and the test
  // returns first.
  auto named = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  auto seen = named->get_future();
  // Longer than the kernel keeps: the full name stays for logs, the thread gets 15 bytes.
  ASSERT_TRUE(spawn_detached(thread_name::kViewerExit, [named] {
    char os[16] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    named->set_value({base::current_thread_name(), os});
  }));
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  const auto [full, os] = seen.get();
  EXPECT_EQ(full, "tovrin-viewer-exit");
  EXPECT_EQ(os, "tovrin-viewer-e");

  auto logged = std::make_shared<std::promise<std::string>>();
  auto line = logged->get_future();
  base::set_thread_log_sink([logged](std::string_view text) { logged->set_value(std::string(text)); });
  ASSERT_TRUE(spawn_detached(thread_name::kAppPid, [] { throw std::runtime_error("boom"); }));
  ASSERT_EQ(line.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(line.get(), "app-pid failed: boom");
  base::set_thread_log_sink(nullptr);
}

}  // namespace
}  // namespace tovrin::stream
