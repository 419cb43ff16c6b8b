// The session's idle time on the harness's X display, reset by XTest input.
#include <gtest/gtest.h>

#include <thread>

#include "os/idle/idle.h"
#include "os/xlib/xlib_handles.h"

// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on

namespace tovrin::os::idle {
namespace {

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
