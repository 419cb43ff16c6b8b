/*
 * Checks the buffer that carries an encoded access unit through interfaces meant for pixels, and
 * the state it shares with its producer. The tests build small units through one helper and pass
 * in a flag or rate state when they need to watch what comes back.
 */
#include <gtest/gtest.h>

#include "stream/media/passthrough/encoded_video_frame_buffer.h"
#include "stream/media/passthrough/tests/log_capture.h"

namespace tovrin::stream_media {
namespace {

using testing::LogCapture;

// With the default null arguments the unit has no way back to a producer, which the keyframe test
// uses on purpose.
std::shared_ptr<EncodedVideoFrameBuffer> unit(std::shared_ptr<KeyframeFlag> flag = nullptr,
                                              std::shared_ptr<EncodedRateControlState> rates = nullptr) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  return std::make_shared<EncodedVideoFrameBuffer>(64, 36, EncodedCodecKind::H264, EncodedFrameType::Key, bytes,
                                                   std::move(flag), std::move(rates));
}

// Also reports Native, so recognising an encoded unit by type() alone would wrongly accept it.
class OtherNative final : public room::VideoFrameBuffer {
 public:
  Type type() const override { return Type::Native; }
  int width() const override { return 2; }
  int height() const override { return 2; }
  std::shared_ptr<room::I420Buffer> ToI420() override { return room::I420Buffer::create_black(2, 2); }
};

TEST(EncodedVideoFrameBuffer, PixelViewsAreBlackOrTheSameBuffer) {
  LogCapture log;
  auto b = unit();
  EXPECT_EQ(b->type(), room::VideoFrameBuffer::Type::Native);
  EXPECT_EQ(b->GetI420(), nullptr);

  const auto first = b->ToI420();
  const auto second = b->ToI420();
  ASSERT_TRUE(first && second);
  // Each call makes a new picture, so a caller may write to one without changing the other.
  EXPECT_NE(first, second);
  for (const auto& pic : {first, second}) {
    EXPECT_EQ(pic->width(), 64);
    EXPECT_EQ(pic->height(), 36);
    // Luma 16 with chroma 128 is black in limited-range YUV. The chroma planes are half size each
    // way, 32x18 for a 64x36 unit.
    EXPECT_EQ(pic->y()[0], 16);
    EXPECT_EQ(pic->y()[64 * 36 - 1], 16);
    EXPECT_EQ(pic->u()[0], 128);
    EXPECT_EQ(pic->v()[32 * 18 - 1], 128);
  }
  // Two conversions leave one log line, whereas each CropAndScale call below logs again.
  EXPECT_EQ(log.count("ToI420 cannot decode an encoded access unit; returning black frames"), 1);

  EXPECT_EQ(b->CropAndScale(0, 0, 32, 18, 16, 9), b);
  EXPECT_EQ(b->CropAndScale(1, 1, 2, 2, 1, 1), b);
  EXPECT_EQ(log.count("CropAndScale is unsupported; returning the frame unscaled"), 2);
}

TEST(EncodedVideoFrameBuffer, OnlyItsOwnClassIsRecognised) {
  auto b = unit();
  std::shared_ptr<room::VideoFrameBuffer> as_base = b;
  EXPECT_EQ(as_encoded_buffer(as_base), b.get());
  EXPECT_EQ(as_encoded_buffer(std::shared_ptr<room::VideoFrameBuffer>()), nullptr);
  EXPECT_EQ(as_encoded_buffer(std::make_shared<OtherNative>()), nullptr);
  EXPECT_EQ(as_encoded_buffer(room::I420Buffer::create_black(4, 4)), nullptr);
}

TEST(EncodedVideoFrameBuffer, KeyframeRequestsMergeAndAreSeenOnce) {
  auto flag = std::make_shared<KeyframeFlag>(false);
  auto a = unit(flag);
  auto b = unit(flag);
  // Unit a asks three times and b twice, all on the same flag, so the first exchange takes the
  // five requests together.
  for (int i = 0; i < 5; ++i) {
    (i % 2 == 0 ? a : b)->request_keyframe();
  }
  EXPECT_TRUE(flag->exchange(false));
  EXPECT_FALSE(flag->exchange(false));

  // Without a flag or a rate state the calls are ignored.
  auto bare = unit();
  bare->request_keyframe();
  bare->store_rate_update(1000, 30);
  EXPECT_FALSE(flag->load());
}

TEST(EncodedRateControlState, TakesTheNewestUpdateOnce) {
  auto rates = std::make_shared<EncodedRateControlState>();
  EXPECT_EQ(rates->take_rate_update(), (RateUpdate{false, 0, 0.0}));
  EXPECT_EQ(rates->take_rate_update(), (RateUpdate{false, 0, 0.0}));

  auto b = unit(nullptr, rates);
  b->store_rate_update(2'000'000, 60);
  // The second update replaces the first; they are not queued.
  b->store_rate_update(1'500'000, 30);
  EXPECT_EQ(rates->take_rate_update(), (RateUpdate{true, 1'500'000, 30.0}));
  EXPECT_EQ(rates->take_rate_update(), (RateUpdate{false, 0, 0.0}));
}

}  // namespace
}  // namespace tovrin::stream_media
