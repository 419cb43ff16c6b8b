#include <gtest/gtest.h>

#include <cmath>

#include "stream/src/control_record.h"
#include "stream/src/watch/control_mode.h"
#include "stream/src/watch/raw_mouse.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
using Point = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

TEST(RawMouseSums, ABurstBeyondSixteenBitsGoesOutInTwoDeliveries) {
  RawMouseSums sums;
  const RawMouseSums::Clock::time_point t0{};
  EXPECT_EQ(sums.wait(t0), std::nullopt);  // nothing summed: wait for input
  for (int i = 0; i < 40; ++i) {
    sums.add(1000, -10, true);
  }
  EXPECT_EQ(sums.deliver(t0), (std::pair<std::int16_t, std::int16_t>{32767, -400}));
  EXPECT_EQ(sums.deliver(t0 + 3ms), std::nullopt);  // not 4 ms yet
  EXPECT_EQ(sums.wait(t0 + 3ms), 1ms);
  EXPECT_EQ(sums.wait(t0 + 10ms), 1ms);  // overdue: at least 1 ms
  EXPECT_EQ(sums.deliver(t0 + 4ms), (std::pair<std::int16_t, std::int16_t>{7233, 0}));
  EXPECT_TRUE(sums.empty());
  sums.add(-50000, 0, true);
  EXPECT_EQ(sums.wait(t0 + 5ms), 3ms);
  EXPECT_EQ(sums.deliver(t0 + 8ms), (std::pair<std::int16_t, std::int16_t>{-32768, 0}));
}

TEST(RawMouseSums, FractionsAddUpInsteadOfRoundingAway) {
  using Out = std::pair<std::int16_t, std::int16_t>;
  const RawMouseSums::Clock::time_point t0{};
  struct Case {
    const char* name;
    double dx, dy;
    int packets;
    Out first;   // the delivery after all packets
    Out second;  // a later one after one more packet of the same
  };
  const Case cases[] = {
      // Rounded one by one, 0.375 would be 0 for ever and 0.625 would be 1 each time.
      {"slow touchpad", 0.375, -0.375, 8, {3, -3}, {0, 0}},
      {"above a half", 0.625, 0.625, 8, {5, 5}, {0, 0}},
      {"the fraction carries", 0.75, -1.5, 3, {2, -4}, {1, -2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawMouseSums sums;
    for (int i = 0; i < c.packets; ++i) {
      sums.add(c.dx, c.dy, true);
    }
    EXPECT_EQ(sums.deliver(t0), c.first);
    sums.add(c.dx, c.dy, true);
    const auto later = sums.deliver(t0 + 4ms);
    EXPECT_EQ(later.value_or(Out{0, 0}), c.second);
  }
  RawMouseSums small;
  small.add(0.3, 0.3, true);
  EXPECT_TRUE(small.empty()) << "nothing whole yet";
  EXPECT_EQ(small.wait(t0), std::nullopt) << "no delivery is due for a fraction";
  small.add(0.8, 0, true);
  EXPECT_EQ(small.deliver(t0), (Out{1, 0}));
}

TEST(RawMouseSums, MotionOutsideTheViewerIsDroppedWithWhatWasSummed) {
  RawMouseSums sums;
  sums.add(30, 40, true);
  sums.add(0, 0, false);  // an empty packet changes nothing
  EXPECT_FALSE(sums.empty());
  sums.add(5, 5, false);
  EXPECT_TRUE(sums.empty());
  EXPECT_EQ(sums.deliver({}), std::nullopt);
}

TEST(ControlMode, WindowToPicturePoint) {
  struct Case {
    double x, y, ww, wh;
    std::uint32_t fw, fh;
    Point point;
  };
  const Case cases[] = {
      {0, 0, 1600, 900, 1920, 1080, Point{{0, 0}}},
      {1600, 900, 1600, 900, 1920, 1080, Point{{65535, 65535}}},
      {800, 450, 1600, 900, 1920, 1080, Point{{32768, 32768}}},
      {100, 600, 1600, 1200, 1600, 900, Point{{4096, 32768}}},      // bars above and below
      {800, 100, 1600, 1200, 1600, 900, std::nullopt},              // on the bar
      {100, 450, 1600, 900, 0, 0, Point{{4096, 32768}}},            // no frame: 16 x 9
      {1600.1, 900, 1600, 900, 1920, 1080, Point{{65535, 65535}}},  // within the tolerance
      {1601, 900, 1600, 900, 1920, 1080, std::nullopt},
      {10, 10, 0, 900, 1920, 1080, std::nullopt},
      {NAN, 10, 1600, 900, 1920, 1080, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_to_picture_point(c.x, c.y, c.ww, c.wh, c.fw, c.fh), c.point) << c.x << "," << c.y;
  }
}

TEST(ControlMode, EscapeShortAndHeld) {
  const EscapeHold::Clock::time_point t0{};
  EscapeHold esc;
  esc.pressed(t0);
  esc.pressed(t0 + 300ms);  // a repeat does not move the start
  EXPECT_FALSE(esc.tick(t0 + 980ms));
  EXPECT_TRUE(esc.released(t0 + 990ms));   // short: Escape goes to the game
  EXPECT_FALSE(esc.released(t0 + 995ms));  // no press: nothing

  esc.pressed(t0 + 2s);
  EXPECT_FALSE(esc.tick(t0 + 2980ms));
  EXPECT_TRUE(esc.tick(t0 + 3s));  // held a second: control mode ends on this tick
  EXPECT_FALSE(esc.tick(t0 + 3020ms));
  EXPECT_FALSE(esc.released(t0 + 3100ms));  // and its release sends nothing

  esc.pressed(t0 + 4s);
  EXPECT_FALSE(esc.released(t0 + 5s));  // released exactly at a second: not short
}

TEST(ControlMode, KeysByTheirXKeyCode) {
  struct Case {
    std::uint32_t x_keycode;
    std::optional<std::uint16_t> code;
  };
  const Case cases[] = {
      {9, 0x01},            // Escape
      {38, 0x1E},           // A
      {10, 0x02},           // 1
      {95, 0x57},           // F11
      {96, 0x58},           // F12
      {111, 0x8048},        // Up
      {105, 0x801D},        // right Ctrl
      {119, 0x8053},        // Delete
      {50, 0x2A},           // left Shift
      {77, std::nullopt},   // Num Lock: not a key control sends
      {135, std::nullopt},  // Menu
      {3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_code_for_x_keycode(c.x_keycode), c.code) << c.x_keycode;
  }
  // Every key of the table is reachable from some X key code.
  std::size_t reachable = 0;
  for (const auto& key : CONTROL_KEYS) {
    for (std::uint32_t x = 8; x < 256; ++x) {
      if (control_code_for_x_keycode(x) == key.scan) {
        ++reachable;
        break;
      }
    }
  }
  EXPECT_EQ(reachable, CONTROL_KEYS.size());
}

TEST(ControlMode, WheelDelta) {
  struct Case {
    double vertical;
    bool pixels;
    std::optional<std::int16_t> delta;
  };
  const Case cases[] = {{1, false, 1},
                        {-3, false, -3},
                        {120, true, 2},
                        {24, true, std::nullopt},
                        {25, true, 1},
                        {500, false, 100},
                        {-1e9, true, -100},
                        {0.4, false, std::nullopt},
                        {NAN, false, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(wheel_delta(c.vertical, c.pixels), c.delta) << c.vertical;
  }
}

}  // namespace
}  // namespace tovrin::stream
