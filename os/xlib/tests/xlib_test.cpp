#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "os/xlib/tests/open_sockets.h"
#include "os/xlib/xlib.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

// The lookup asks every few seconds from any of four worker threads: it keeps one connection
// open for all of them instead of opening one per question.
TEST(Xlib, TheActiveWindowLookupKeepsOneConnectionForEveryCallAndThread) {
  Display* probe = tovrin::os::xlib::open_display();
  ASSERT_NE(probe, nullptr) << "needs an X display";
  XCloseDisplay(probe);
  using tovrin::os::xlib::testing::open_sockets;
  const auto before = open_sockets();
  (void)tovrin::os::xlib::active_window_pid();
  const auto kept = open_sockets();
  EXPECT_EQ(kept.size(), before.size() + 1) << "the first call's connection stays open";

  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < 25; ++i) {
        (void)tovrin::os::xlib::active_window_pid();
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  EXPECT_EQ(open_sockets(), kept) << "later calls, from any thread, use that one connection";
}

}  // namespace
