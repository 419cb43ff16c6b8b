/*
 * Checks the conversion from BGRA frames to I420, the scaler's ring of output textures and the
 * rules for choosing an output size. The colour tests go from a few fixed colours to a
 * sample-by-sample comparison with the integer formula on random pixels. The scaler test is one
 * sequence on a single scaler, so its later expectations depend on the calls before them.
 */
#include "stream/media/capture/scaler.h"

#include <gtest/gtest.h>

#include <random>

#include "stream/media/encode/resolution_step.h"

namespace tovrin::stream_media {
namespace {

// Builds an opaque frame of one colour at time 0. The arguments come as r, g, b while the bytes
// are stored as b, g, r, a.
CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto buf = FrameBuffer::make(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = buf->row(y) + 4 * x;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return CapturedFrame{buf, 0, w, h};
}

TEST(ReadBack, Bt709LimitedRangeColours) {
  struct Case {
    std::uint8_t r, g, b;
    int y, u, v;
  };
  // Each row is r, g, b and then the expected Y, U, V. White gives (220 * 255 + 128) >> 8 = 219,
  // plus 16 is 235; black stays at the offset, 16.
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 172, 42, 26},       {0, 0, 255, 32, 240, 118},
  };
  ReadBack rb;
  for (const auto& c : cases) {
    const auto frame = solid(4, 2, c.r, c.g, c.b);
    auto out = read_back_frame(rb, frame, 4, 2, 4, 2);
    ASSERT_TRUE(out.ok());
    // A 4x2 picture has 8 luma bytes, then 2 of U from index 8 and 2 of V from index 10.
    ASSERT_EQ(out.value().size(), 12u);
    EXPECT_EQ(out.value()[0], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(out.value()[8], c.u);
    EXPECT_EQ(out.value()[10], c.v);
  }
}

TEST(ReadBack, CropsOddSizesAndRefusesLarger) {
  ReadBack rb;
  auto frame = solid(5, 3, 255, 255, 255);
  // The odd last column takes part in luma only.
  auto* last = frame.texture ? const_cast<FrameBuffer*>(frame.texture.get())->row(0) + 16 : nullptr;
  // Byte 16 is where the fifth pixel of the top row starts; its colour turns black and its alpha
  // stays.
  last[0] = last[1] = last[2] = 0;
  auto out = read_back_frame(rb, frame, 5, 3, 5, 3);
  ASSERT_TRUE(out.ok());
  // 5 * 3 * 3 / 2 rounds down to 22. The 15 luma bytes come first, so index 15 is the first U
  // sample.
  ASSERT_EQ(out.value().size(), 5u * 3 * 3 / 2);
  EXPECT_EQ(out.value()[4], 16);
  EXPECT_EQ(out.value()[15], 128);  // chroma of the 2x1 blocks stays white-neutral
  // The refusal rests on the sizes passed in, here 1282 against 1280, and not on the 5x3 frame
  // itself.
  auto big = read_back_frame(rb, frame, 1280, 720, 1282, 720);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "read-back of 1282x720 from a 1280x720 texture");
}

// Every sample against the per-pixel formula, for widths around the 32- and 16-pixel steps of
// the fast paths and rows with padding after them: on noise, and on noise of only 0 and 255,
// which gives the fast paths' intermediate sums their largest sizes.
TEST(ReadBack, EverySampleMatchesThePerPixelFormula) {
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const bool extremes : {false, true}) {
    for (const auto& [w, h, pad] :
         {std::tuple{16u, 2u, 0u}, std::tuple{17u, 3u, 4u}, std::tuple{31u, 5u, 0u}, std::tuple{33u, 4u, 12u},
          std::tuple{50u, 6u, 8u}, std::tuple{1283u, 7u, 20u}, std::tuple{2u, 2u, 0u}, std::tuple{1u, 1u, 0u}}) {
      const std::size_t stride = std::size_t{w} * 4 + pad;
      std::vector<std::uint8_t> bgra(stride * h);
      for (auto& byte : bgra) {
        byte = extremes ? static_cast<std::uint8_t>(rng() & 1 ? 255 : 0) : static_cast<std::uint8_t>(rng());
      }
      // One byte more than the picture needs, filled with a marker that the last check expects to
      // find untouched.
      std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2 + 1, 0xAA);
      bgra_to_i420_bt709(bgra.data(), stride, w, h, out.data());
      const auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return int{bgra[y * stride + 4 * x + c]}; };
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          // The weights 47, 157 and 16 add up to 220, so luma stays within 16 to 236 - 1 = 235.
          const int want = ((47 * px(x, y, 2) + 157 * px(x, y, 1) + 16 * px(x, y, 0) + 128) >> 8) + 16;
          ASSERT_EQ(out[y * w + x], want) << w << "x" << h << " luma at " << x << "," << y;
        }
      }
      const std::uint32_t cw = w / 2;
      // Halving rounds down, so an odd last column or row has no chroma sample; a 1x1 picture
      // skips this loop.
      for (std::uint32_t j = 0; j < h / 2; ++j) {
        for (std::uint32_t i = 0; i < cw; ++i) {
          // The mean of a 2x2 block is cut, not rounded: a sum of 7 gives 1. The fast paths must
          // cut the same way to match.
          const auto mean = [&](int c) {
            return (px(2 * i, 2 * j, c) + px(2 * i + 1, 2 * j, c) + px(2 * i, 2 * j + 1, c) +
                    px(2 * i + 1, 2 * j + 1, c)) >>
                   2;
          };
          const int r = mean(2), g = mean(1), b = mean(0);
          const std::size_t u = std::size_t{w} * h + j * cw + i;
          // The sum can be negative and the shift then rounds downwards: pure red gives -6502 >> 8
          // = -26, so U is 102.
          ASSERT_EQ(out[u], ((-26 * r - 86 * g + 112 * b + 128) >> 8) + 128)
              << w << "x" << h << " U at " << i << "," << j;
          // V starts w * h / 4 bytes after U, with that division rounded down as well.
          ASSERT_EQ(out[u + std::size_t{w} * h / 4], ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128)
              << w << "x" << h << " V at " << i << "," << j;
        }
      }
      EXPECT_EQ(out.back(), 0xAA) << "nothing written past the picture";
    }
  }
}

TEST(Scaler, PassThroughRingAndRebuild) {
  auto made = GpuScaler::create(64, 48, 32, 24);
  ASSERT_TRUE(made.ok());
  auto& scaler = *made.value();
  const auto same = solid(32, 24, 10, 20, 30);
  auto passed = scaler.scale(same);
  ASSERT_TRUE(passed.ok());
  // A frame that already has the output size comes back with its own texture, not a copy.
  EXPECT_EQ(passed.value().texture, same.texture);

  const auto src = solid(64, 48, 200, 100, 50);
  std::vector<const FrameBuffer*> slots;
  for (int i = 0; i < 4; ++i) {
    auto out = scaler.scale(src);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().width, 32u);
    const auto* p = out.value().texture->row(10) + 40;
    EXPECT_EQ(p[2], 200);
    EXPECT_EQ(p[1], 100);
    // Only the addresses are kept, to see which ring slot each call used. The fourth call returns
    // to the first slot, so a ring has three.
    slots.push_back(out.value().texture.get());
  }
  EXPECT_EQ(slots[0], slots[3]);
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_NE(slots[1], slots[2]);

  // A new input size rebuilds and restarts the ring.
  auto out = scaler.scale(solid(80, 60, 1, 2, 3));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(scaler.input_width(), 80u);
  // The rebuild put the ring back to slot 0 and this one scale took it; a ring that had simply
  // gone on would not stand at 1.
  EXPECT_EQ(scaler.next_slot(), 1u);
  // Resizing to the present output size succeeds and leaves the ring where it was.
  EXPECT_TRUE(scaler.resize(32, 24).ok());
  EXPECT_EQ(scaler.next_slot(), 1u);
  EXPECT_TRUE(scaler.resize(16, 12).ok());
  EXPECT_EQ(scaler.output_width(), 16u);
  // A zero side is refused and the earlier output size stays in force.
  EXPECT_FALSE(scaler.resize(0, 12).ok());
  EXPECT_EQ(scaler.output_width(), 16u);
  EXPECT_FALSE(scaler.scale(CapturedFrame{}).ok());
}

TEST(ResolutionSteps, Sizes) {
  struct Case {
    std::uint32_t w, h;
    ResolutionStep step;
    std::uint32_t ew, eh;
  };
  // Results are never larger than the source and both sides are even. 1919x1081 at P1080 scales to
  // a width of about 1917.2, which goes down to 1916; 3x3 is already below 720 and only drops to
  // 2x2.
  const Case cases[] = {
      {2560, 1440, ResolutionStep::P1080, 1920, 1080},
      {2560, 1440, ResolutionStep::P1440, 2560, 1440},
      {2560, 1440, ResolutionStep::Native, 2560, 1440},
      {3440, 1440, ResolutionStep::P720, 1720, 720},
      {1919, 1081, ResolutionStep::P1080, 1916, 1080},
      {1365, 767, ResolutionStep::Native, 1364, 766},
      {3, 3, ResolutionStep::P720, 2, 2},
      {1366, 768, ResolutionStep::P720, 1280, 720},
      {3, 3, ResolutionStep::Native, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_for_step(c.w, c.h, c.step), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
  }
  EXPECT_EQ(step_for_max_height(std::nullopt), ResolutionStep::Native);
  EXPECT_EQ(step_for_max_height(1440), ResolutionStep::P1440);
  // A limit between two steps takes the lower one, so the picture never exceeds it: 1439 gives
  // P1080. No limit at all means Native.
  EXPECT_EQ(step_for_max_height(1439), ResolutionStep::P1080);
  EXPECT_EQ(step_for_max_height(1079), ResolutionStep::P720);
}

}  // namespace
}  // namespace tovrin::stream_media
