/*
 * Feeds tick rates into an EncodeBaseline and checks that ten healthy ticks fix the baseline once,
 * and that unhealthy ticks neither add nor remove samples.
 */
#include "stream/media/encode/encode_baseline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovrin::stream_media {
namespace {

TEST(EncodeBaseline, MedianOfTenHealthyTicks) {
  EncodeBaseline b;
  // Sorted, these are 1 to 10. The expected 6 is the upper of the two middle values, not their
  // average of 5.5.
  const float order[] = {7, 3, 10, 1, 9, 2, 8, 4, 6, 5};
  for (float ms : order) {
    EXPECT_FALSE(b.ready);
    update_encode_baseline(b, {60, 60, 1.0f, ms}, 60);
  }
  ASSERT_TRUE(b.ready);
  EXPECT_EQ(b.baseline_ms, 6.0f);
  update_encode_baseline(b, {60, 60, 1.0f, 50.0f}, 60);
  EXPECT_EQ(b.baseline_ms, 6.0f);
  EXPECT_TRUE(b.samples.empty());
}

TEST(EncodeBaseline, UnhealthyTicksAddNothingButKeepSamples) {
  struct Case {
    TickRates rates;
    std::uint32_t fps;
    bool added;
  };
  // The first rate is tried around 80 percent of the asked fps: 48 of 60 and 24 of 30 count, 47.9
  // and 23.9 do not. The third value passes at 3.9 and fails at 4.0 or NaN.
  const Case cases[] = {
      {{47.9f, 60, 1, 5}, 60, false}, {{48, 48, 1, 5}, 60, true},     {{60, 60, 4.0f, 5}, 60, false},
      {{24, 24, 3.9f, 5}, 30, true},  {{23.9f, 30, 1, 5}, 30, false}, {{60, 60, NAN, 5}, 60, false},
  };
  EncodeBaseline b;
  std::size_t expected = 0;
  for (const auto& c : cases) {
    update_encode_baseline(b, c.rates, c.fps);
    expected += c.added;
    EXPECT_EQ(b.samples.size(), expected);
  }
}

}  // namespace
}  // namespace tovrin::stream_media
