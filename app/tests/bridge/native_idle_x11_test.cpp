// The session's idle time through the bound library's call, on the harness's X display.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include "app/bridge/native_lib.h"
#include "app/tests/bridge/run_task.h"
#include "os/xlib/xlib_handles.h"

// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on

namespace tovrin::app {
namespace {

using testing::run;

void nudgePointer(Display* display, int step) {
  XTestFakeRelativeMotionEvent(display, step, step, CurrentTime);
  XSync(display, False);
}

TEST(NativeIdleX11, TheIdleTimeGrowsAndFallsAfterAPointerMove) {
  const os::xlib::DisplayHandle display = os::xlib::open_display_handle();
  ASSERT_NE(display, nullptr) << "needs the harness's X display";
  NativeLib native(QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  run(native.init());

  nudgePointer(display.get(), 1);
  QThread::msleep(400);
  const std::optional<std::uint64_t> quiet = run(native.inputIdleMillis());
  ASSERT_TRUE(quiet.has_value()) << "the X screen-saver extension answers on Xvfb";
  EXPECT_GE(*quiet, 300u);

  nudgePointer(display.get(), -1);
  // The server tells of the input a moment after it: ask until the answer has fallen.
  QElapsedTimer asking;
  asking.start();
  std::optional<std::uint64_t> touched = run(native.inputIdleMillis());
  while (touched && *touched >= *quiet && asking.elapsed() < 5'000)
    touched = run(native.inputIdleMillis());
  ASSERT_TRUE(touched.has_value());
  EXPECT_LT(*touched, *quiet);
  EXPECT_LT(*touched, 300u);
}

}  // namespace
}  // namespace tovrin::app
