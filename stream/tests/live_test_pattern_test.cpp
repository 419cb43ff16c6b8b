#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "stream/src/live/test_pattern.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

std::uint32_t channel(std::uint32_t pixel, int shift) {
  return (pixel >> shift) & 0xFF;
}

TEST(NoisePattern, RampsCarryAtMostSixtyThreeOfNoisePerChannel) {
  std::uint64_t state = 88172645463325252ull;
  std::vector<std::uint32_t> pixels(4 * 3);
  paint_noise(state, pixels, 4, 0);
  // Frame 0 of a 4-pixel row: blue bases 0, 0, 1, 2; red 0; green 0, 0, 1 on rows 0 to 2.
  const std::uint32_t blue[] = {0, 0, 1, 2};
  const std::uint32_t green[] = {0, 0, 1};
  for (std::uint32_t r = 0; r < 3; ++r) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const auto p = pixels[r * 4 + i];
      EXPECT_LE(channel(p, 16), 63u);
      EXPECT_GE(channel(p, 8), green[r]);
      EXPECT_LE(channel(p, 8), green[r] + 63);
      EXPECT_GE(channel(p, 0), blue[i]);
      EXPECT_LE(channel(p, 0), blue[i] + 63);
      EXPECT_EQ(p >> 24, 0u);
    }
  }
  // The generator runs on from frame to frame, and the same seed paints the same frame.
  std::uint64_t again = 88172645463325252ull;
  std::vector<std::uint32_t> copy(12);
  paint_noise(again, copy, 4, 0);
  EXPECT_EQ(copy, pixels);
  EXPECT_EQ(again, state);
  paint_noise(state, copy, 4, 0);
  EXPECT_NE(copy, pixels);
}

TEST(NoisePattern, PaintsWholeRowsOnly) {
  std::uint64_t state = 1;
  std::vector<std::uint32_t> one(1, 0xFF000000u);
  paint_noise(state, one, 1, 5);  // a 1 x 1 window: one pixel a frame
  EXPECT_EQ(one[0] >> 24, 0u);
  std::vector<std::uint32_t> partial(7, 0xFF000000u);
  paint_noise(state, partial, 3, 0);  // two rows of three, one pixel left over
  EXPECT_EQ(partial[5] >> 24, 0u);
  EXPECT_EQ(partial[6], 0xFF000000u);
  paint_noise(state, partial, 0, 0);
  EXPECT_EQ(partial[6], 0xFF000000u);
}

// Without a display the window never answers; the start fails instead of waiting.
TEST(TestPatternWindow, NoDisplayIsAnErrorNotAWait) {
  const char* had = std::getenv("DISPLAY");
  const std::optional<std::string> display = had ? std::optional<std::string>(had) : std::nullopt;
  setenv("DISPLAY", ":9999", 1);
  auto opened = open_test_pattern(64, 64, "noise", nullptr, 2s);
  if (display) {
    setenv("DISPLAY", display->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "could not open the test pattern");
}

// Under the harness's display: the window exists and keeps repainting until closed.
TEST(TestPatternWindow, RepaintsUntilClosed) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display";
  }
  std::uint64_t state = 7;
  auto opened = open_test_pattern(
      96, 64, "noise",
      [&state](std::span<std::uint32_t> px, std::uint32_t w, std::uint32_t n) { paint_noise(state, px, w, n); });
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_NE(opened.value().window(), 0u);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (opened.value().painted() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(opened.value().painted(), 5u);
  opened.value().close();
  const auto after = opened.value().painted();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opened.value().painted(), after);
}

}  // namespace
}  // namespace tovrin::stream
