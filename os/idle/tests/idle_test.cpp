// The session's idle time on the harness's X display, reset by XTest input.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "os/idle/idle.h"
#include "os/xlib/tests/open_sockets.h"
#include "os/xlib/xlib_handles.h"

// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on

namespace tovrin::os::idle {
namespace {

// The status check asks every few seconds from any of four worker threads: one connection, opened
// at the first question, answers all of them. First in the file: it needs the process's first call.
TEST(Idle, KeepsOneConnectionForEveryCallAndThread) {
  ASSERT_NE(xlib::open_display_handle(), nullptr) << "needs the harness's X display";
  const auto before = xlib::testing::open_sockets();
  ASSERT_TRUE(input_idle_millis());
  const auto kept = xlib::testing::open_sockets();
  EXPECT_EQ(kept.size(), before.size() + 1) << "the first call's connection stays open";

  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&answered] {
      for (int i = 0; i < 25; ++i) {
        if (input_idle_millis()) {
          ++answered;
        }
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  EXPECT_EQ(answered.load(), 100);
  EXPECT_EQ(xlib::testing::open_sockets(), kept) << "later calls, from any thread, use that one connection";
}

TEST(Idle, GrowsWithoutInputAndStartsAgainAfterIt) {
  const xlib::DisplayHandle display = xlib::open_display_handle();
  ASSERT_NE(display, nullptr) << "needs the harness's X display";
  XTestFakeRelativeMotionEvent(display.get(), 1, 1, CurrentTime);
  XSync(display.get(), False);
  const auto fresh = input_idle_millis();
  ASSERT_TRUE(fresh);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto later = input_idle_millis();
  ASSERT_TRUE(later);
  EXPECT_GE(*later, *fresh + 300);

  XTestFakeRelativeMotionEvent(display.get(), -1, -1, CurrentTime);
  XSync(display.get(), False);
  const auto after_input = input_idle_millis();
  ASSERT_TRUE(after_input);
  EXPECT_LT(*after_input, *later);
}

}  // namespace
}  // namespace tovrin::os::idle
