#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "os/xlib/xlib.h"

namespace {

// A window that vanished under a question must not end the process: with Xlib's default
// handler the BadWindow below would call exit() and this test would never reach its checks.
TEST(Xlib, AQuestionAboutAVanishedWindowDoesNotEndTheProcess) {
  Display* d = tovrin::os::xlib::open_display();
  ASSERT_NE(d, nullptr) << "needs an X display";
  const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(d, gone);
  XSync(d, False);

  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(d, gone, XA_WM_NAME, 0, 16, False, AnyPropertyType, &actual, &format, &count, &after, &data);
  EXPECT_NE(status, Success);
  EXPECT_EQ(data, nullptr);
  XWindowAttributes attrs;
  EXPECT_EQ(XGetWindowAttributes(d, gone, &attrs), 0);

  // The connection still answers after the errors.
  EXPECT_NE(XGetWindowAttributes(d, DefaultRootWindow(d), &attrs), 0);
  XCloseDisplay(d);
}

}  // namespace
