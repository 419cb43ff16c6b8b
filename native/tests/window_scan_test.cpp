// The activity scan's window layer against the harness's X display and window manager.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "native/src/activity/activity.h"
#include "native/src/call_bodies.h"
#include "os/xlib/tests/open_sockets.h"
#include "os/xlib/xlib_handles.h"

// Xlib after everything else: its macros (None, Bool) clash with other headers.
#include <X11/Xatom.h>

namespace tovrin::native::activity {
namespace {

// The scan runs every few seconds on any of the bridge's worker threads: one connection, opened
// by the first scan, serves all of them. First in the file: it needs the process's first scan.
TEST(WindowScan, KeepsOneConnectionForEveryScanAndThread) {
  ASSERT_NE(os::xlib::open_display_handle(), nullptr) << "needs the harness's X display";
  const auto before = os::xlib::testing::open_sockets();
  std::optional<std::size_t> fg;
  (void)scan_windows(&fg);
  const auto kept = os::xlib::testing::open_sockets();
  EXPECT_EQ(kept.size(), before.size() + 1) << "the first scan's connection stays open";

  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < 5; ++i) {
        std::optional<std::size_t> foreground;
        (void)scan_windows(&foreground);
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  EXPECT_EQ(os::xlib::testing::open_sockets(), kept) << "later scans, from any thread, use that one connection";
}

TEST(WindowScan, SeesAMappedWindowWithItsProcessAndTitle) {
  const os::xlib::DisplayHandle display = os::xlib::open_display_handle();
  ASSERT_NE(display, nullptr);
  Display* d = display.get();
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 200, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const std::string title = "Scan Probe Window";
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XMapWindow(d, w);
  XSync(d, False);

  std::optional<WindowInfo> seen;
  // Listed first, viewable a moment later once the window manager has mapped its frame.
  for (int i = 0; i < 100 && !(seen && seen->visible); ++i) {
    std::optional<std::size_t> fg;
    for (const auto& info : scan_windows(&fg)) {
      if (info.title == title) {
        seen = info;
      }
    }
    if (!(seen && seen->visible)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(seen) << "the window manager never listed the window";
  EXPECT_EQ(seen->pid, pid);
  EXPECT_TRUE(seen->visible);
  EXPECT_FALSE(seen->window.empty());
  EXPECT_FALSE(seen->monitor.empty());
  // Our own process is never the activity, whatever its window shows.
  EXPECT_EQ(calls::activity_sample(), std::nullopt);
  XDestroyWindow(d, w);
  XSync(d, False);
}

}  // namespace
}  // namespace tovrin::native::activity
