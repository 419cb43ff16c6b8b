#include "stream/media/decode/delay_ceiling.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovrin::stream_media {
namespace {

using namespace std::chrono_literals;
const DelayCeiling::Instant t0{};

// One value every 100 ms from `from` for `seconds`, each second's values from `per_second`.
void feed(DelayCeiling& d, DelayCeiling::Instant from, int seconds, const std::function<double(int)>& per_second) {
  for (int i = 0; i < seconds * 10; ++i) {
    update_delay_ceiling(d, per_second(i / 10), from + i * 100ms);
  }
}

TEST(DelayCeiling, IgnoresOneSpikeAndFollowsTwo) {
  DelayCeiling d(150, t0);
  feed(d, t0, 10, [](int s) { return s == 3 ? 300.0 : 40.0; });
  EXPECT_LT(d.ceiling, 150.0);  // falling from the start value towards 60
  feed(d, t0 + 10s, 20, [](int) { return 40.0; });
  EXPECT_DOUBLE_EQ(d.ceiling, 60.0);

  DelayCeiling two(50, t0);
  feed(two, t0, 2, [](int) { return 300.0; });
  update_delay_ceiling(two, 10, t0 + 2s);
  EXPECT_DOUBLE_EQ(two.ceiling, 320.0);
  // Once both seconds leave the window it falls 10 ms per second towards the floor.
  feed(two, t0 + 2s + 100ms, 12, [](int) { return 0.0; });
  const double at = two.ceiling;
  update_delay_ceiling(two, 0, t0 + 15s);
  EXPECT_NEAR(at - two.ceiling, 10.0, 1e-9);  // last update at 14 s, so one second of fall
  EXPECT_GE(two.ceiling, 30.0);
}

TEST(DelayCeiling, FloorCapAndBadValues) {
  DelayCeiling low(100, t0);
  feed(low, t0, 40, [](int) { return -5.0; });
  EXPECT_DOUBLE_EQ(low.ceiling, 30.0);
  DelayCeiling high(100, t0);
  feed(high, t0, 3, [](int) { return 900.0; });
  EXPECT_DOUBLE_EQ(high.ceiling, 500.0);

  DelayCeiling d(150, t0);
  update_delay_ceiling(d, NAN, t0 + 5s);
  update_delay_ceiling(d, INFINITY, t0 + 5s);
  EXPECT_EQ(d.last_update, t0);
  EXPECT_FALSE(d.peak.has_value());
  // Ten silent seconds: the history starts afresh and the ceiling waits a full second.
  update_delay_ceiling(d, 80, t0 + 500ms);
  update_delay_ceiling(d, 80, t0 + 1500ms);
  update_delay_ceiling(d, 40, t0 + 20s);
  EXPECT_TRUE(d.history.empty());
  const double kept = d.ceiling;
  update_delay_ceiling(d, 40, t0 + 20s + 900ms);
  EXPECT_EQ(d.ceiling, kept);
}

}  // namespace
}  // namespace tovrin::stream_media
