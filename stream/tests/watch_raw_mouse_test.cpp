/*
 * Moves the real X pointer through XTest and checks which moves RawMouse hands to its callback, so
 * it needs a running X display. The callback adds to shared totals that the test reads after a
 * wait, first with the switch off, then on, then with the look flag cleared.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "stream/src/watch/raw_mouse.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

// The lock keeps the two sums and the call count consistent between RawMouse's thread and the
// test.
struct Moves {
  void add(std::int16_t dx, std::int16_t dy) {
    std::lock_guard lock(mutex);
    x += dx;
    y += dy;
    ++calls;
  }
  std::tuple<int, int, int> get() {
    std::lock_guard lock(mutex);
    return {x, y, calls};
  }
  std::mutex mutex;
  int x = 0, y = 0, calls = 0;
};

// Closing the connection also flushes the request to the server.
void inject(int dx, int dy) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XTestFakeRelativeMotionEvent(d, dx, dy, 0);
  XCloseDisplay(d);
}

TEST(RawMouse, DeliversOnlyWhileOnInFrontAndLooking) {
  auto moves = std::make_shared<Moves>();
  auto look = std::make_shared<std::atomic<bool>>(true);
  auto front = std::make_shared<std::atomic<bool>>(true);
  RawMouse raw([moves](std::int16_t dx, std::int16_t dy) { moves->add(dx, dy); },
               [front](std::uint64_t) { return front->load(); }, look);
  ASSERT_TRUE(raw.running());
  inject(10, 10);  // switched off: dropped
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(std::get<2>(moves->get()), 0);

  raw.set_on(true);
  std::this_thread::sleep_for(300ms);  // the thread sees the switch at its next wake (50 ms at most)
  inject(25, -7);
  for (int i = 0; i < 100 && std::get<2>(moves->get()) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Exactly one call: the earlier (10, 10) was dropped, not held back until the switch went on.
  EXPECT_EQ(moves->get(), std::make_tuple(25, -7, 1));

  look->store(false);
  std::this_thread::sleep_for(300ms);
  inject(5, 5);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(std::get<2>(moves->get()), 1);
  EXPECT_EQ(raw.absolute_moves(), 0u);
}

}  // namespace
}  // namespace tovrin::stream
