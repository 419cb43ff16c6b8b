// The session's idle time on the harness's X display, reset by XTest input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "os/idle/idle.h"
#include "os/xlib/tests/open_sockets.h"
#include "os/xlib/xlib_handles.h"

// clang-format off
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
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

// The server's own count, asked on a connection of the test's.
std::uint64_t server_idle(Display* d) {
  const xlib::XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
  EXPECT_TRUE(info && XScreenSaverQueryInfo(d, DefaultRootWindow(d), info.get()));
  return info ? info->idle : 0;
}

// The first answer below `before`, asked again until the server has told of an input.
std::optional<std::uint64_t> first_answer_below(std::uint64_t before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::optional<std::uint64_t> now = input_idle_millis();
  while (now && *now >= before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    now = input_idle_millis();
  }
  return now;
}

// Between inputs the answer is the last reading plus the time since: it falls at an input and
// then keeps pace with the server's own count.
TEST(Idle, StartsAgainAfterInputAndGrowsWithoutIt) {
  const xlib::DisplayHandle display = xlib::open_display_handle();
  ASSERT_NE(display, nullptr) << "needs the harness's X display";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some idle time to fall from
  const auto before = input_idle_millis();
  ASSERT_TRUE(before);
  XTestFakeRelativeMotionEvent(display.get(), 1, 1, CurrentTime);
  XSync(display.get(), False);
  const auto fresh = first_answer_below(*before);
  ASSERT_TRUE(fresh);
  ASSERT_LT(*fresh, *before) << "the input was never noticed";
  // Tens of milliseconds either way: the two counts are read at different moments of a loaded machine.
  constexpr std::uint64_t kSlackMs = 50;
  EXPECT_LE(*fresh, server_idle(display.get()) + kSlackMs);

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t server_before = server_idle(display.get());
    const auto later = input_idle_millis();
    const std::uint64_t server_after = server_idle(display.get());
    ASSERT_TRUE(later);
    EXPECT_GE(*later, *fresh + 300);
    EXPECT_GE(*later + kSlackMs, server_before);
    EXPECT_LE(*later, server_after + kSlackMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

// While the server answers no one (here another client holds it grabbed), a question between
// two inputs still gets its answer: it needs nothing from the server.
TEST(Idle, AnswersBetweenInputsWithoutWaitingOnTheServer) {
  const xlib::DisplayHandle grabber = xlib::open_display_handle();
  ASSERT_NE(grabber, nullptr) << "needs the harness's X display";
  auto reading = input_idle_millis();
  while (reading && *reading == 0) {
    reading = input_idle_millis();  // a reading of 0 is asked again next time; wait for one above
  }
  ASSERT_TRUE(reading);

  XGrabServer(grabber.get());
  XSync(grabber.get(), False);
  auto asked = std::async(std::launch::async, [] { return input_idle_millis(); });
  const bool answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  XUngrabServer(grabber.get());
  XSync(grabber.get(), False);
  EXPECT_TRUE(answered) << "the question waited on the grabbed server";
  const auto answer = asked.get();
  ASSERT_TRUE(answer);
  EXPECT_GE(*answer, *reading);
}

}  // namespace
}  // namespace tovrin::os::idle
