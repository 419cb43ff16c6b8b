#include "os/input/raw_motion.h"

#include <gtest/gtest.h>

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tovrin::os::input {
namespace {

using namespace std::chrono_literals;

TEST(RawMotion, RelativeMotionArrivesAsDeviceDeltas) {
  auto opened = RawMotion::open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  RawMotion& motion = *opened.value();
  Display* injector = XOpenDisplay(nullptr);
  ASSERT_NE(injector, nullptr);
  XTestFakeRelativeMotionEvent(injector, 25, -7, 0);
  XTestFakeRelativeMotionEvent(injector, 5, 3, 0);
  XFlush(injector);
  double dx = 0;
  double dy = 0;
  int packets = 0;
  for (int i = 0; i < 50 && packets < 2; ++i) {
    ASSERT_TRUE(motion.wait(100ms, [&](const RawMove& m) {
      EXPECT_FALSE(m.absolute);
      dx += m.dx;
      dy += m.dy;
      ++packets;
    }));
  }
  EXPECT_EQ(packets, 2);
  EXPECT_DOUBLE_EQ(dx, 30);
  EXPECT_DOUBLE_EQ(dy, -4);
  XCloseDisplay(injector);
  motion.stop();
  EXPECT_FALSE(motion.wait(std::nullopt, [](const RawMove&) {}));  // stopped: returns at once
}

}  // namespace
}  // namespace tovrin::os::input
