/*
 * Checks the codec layer in one process, without a network: matching SDP formats, cropping and
 * scaling a picture, encoding H.264 and the reference structure of a stream without layers. The
 * encoder test takes the longest path: a factory makes the encoder, InitEncode sets it up, a
 * callback is registered, and each Encode hands its image to Collected, whose lists are then
 * compared with the inputs. The tests share no state.
 */
#include <gtest/gtest.h>

#include "room/codec/h264_codec.h"
#include "room/codec/scalable_video_controller.h"
#include "room/codec/sdp_video_format.h"
#include "room/codec/video_codec_factory.h"
#include "room/codec/video_frame_buffer.h"

namespace tovrin::room {
namespace {

TEST(SdpVideoFormat, SameCodecComparesProfilesAndModes) {
  struct Case {
    SdpVideoFormat a, b;
    bool same;
  };
  // A missing parameter counts as its default: bare VP9 equals profile-id 0 but not 2. In an H.264
  // profile-level-id the second byte holds the constraint flags: e0 and c0 both have bit 0x40 set,
  // which makes 42 constrained baseline, while 00 lacks it.
  const Case cases[] = {
      {{"vp8", {}, {}}, {"VP8", {{"x", "1"}}, {}}, true},
      {{"VP8", {}, {}}, {"VP9", {}, {}}, false},
      {{"VP9", {}, {}}, {"VP9", {{"profile-id", "0"}}, {}}, true},
      {{"VP9", {{"profile-id", "2"}}, {}}, {"VP9", {{"profile-id", "0"}}, {}}, false},
      {{"AV1", {{"profile", "1"}}, {}}, {"AV1", {}, {}}, false},
      // Constrained baseline at two levels and spellings is one profile.
      {h264_format("42e0", "1"), {"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}, {}}, true},
      {h264_format("42e0", "1"), {"H264", {{"profile-level-id", "42C01F"}, {"packetization-mode", "1"}}, {}}, true},
      {h264_format("42e0", "1"), h264_format("4200", "1"), false},
      {h264_format("42e0", "1"), h264_format("42e0", "0"), false},
      {h264_format("640c", "1"), h264_format("6400", "1"), false},
      {{"H264", {}, {}}, h264_format("42e0", "0"), true},  // the defaults
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_same_codec(c.a, c.b), c.same) << c.a.name << " / " << c.b.name;
    // The comparison must not depend on which side leaves a parameter out, so each case also runs
    // swapped.
    EXPECT_EQ(is_same_codec(c.b, c.a), c.same);
  }
}

TEST(SdpVideoFormat, ClosestFormatSharesTheMostParameters) {
  const std::vector<SdpVideoFormat> list{h264_format("42e0", "0"), h264_format("42e0", "1"), {"VP8", {}, {}}};
  EXPECT_EQ(closest_format({"h264", {{"packetization-mode", "1"}}, {}}, list), list[1]);
  // Without parameters the first entry wins, which is also the one equal to the H.264 defaults, as
  // the table's last case shows.
  EXPECT_EQ(closest_format({"H264", {}, {}}, list), list[0]);
  EXPECT_EQ(closest_format({"AV1", {}, {}}, list), std::nullopt);
}

TEST(I420Buffer, CropAndScalePicksTheRegion) {
  auto src = I420Buffer::create_black(8, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Each luma sample holds its own index, so an output value tells which source pixel it came
      // from.
      src->y()[y * 8 + x] = static_cast<std::uint8_t>(y * 8 + x);
    }
  }
  const auto out = src->CropAndScale(4, 4, 4, 4, 2, 2);
  ASSERT_EQ(out->width(), 2);
  const auto* pic = out->GetI420();
  ASSERT_NE(pic, nullptr);
  // The 4x4 region at (4, 4) halves to every second pixel: 4*8+4 = 36, 4*8+6 = 38 and 6*8+4 = 52.
  // Averaging would give other values.
  EXPECT_EQ(pic->y()[0], 36);
  EXPECT_EQ(pic->y()[1], 38);
  EXPECT_EQ(pic->y()[2], 52);
  EXPECT_EQ(pic->u()[0], 128);
  // A buffer that is already I420 returns itself, not a copy.
  EXPECT_EQ(src->ToI420(), src);
}

struct Collected final : EncodedImageCallback {
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
    images.push_back(image);
    // Missing info is noted as SingleNalUnit, which fails the NonInterleaved check of the encoder
    // test instead of crashing here.
    modes.push_back(info != nullptr ? info->h264.packetization_mode : H264PacketizationMode::SingleNalUnit);
    return {};
  }
  std::vector<EncodedImage> images;
  std::vector<H264PacketizationMode> modes;
};

TEST(BuiltinVideoEncoders, H264IsOpenH264WithKeyframesOnRequest) {
  auto factory = make_builtin_video_encoder_factory();
  const auto formats = factory->GetSupportedFormats();
  ASSERT_TRUE(closest_format(h264_format("42e0", "1"), formats));
  auto encoder = factory->Create({}, h264_format("42e0", "1"));
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "OpenH264");
  VideoCodecSettings settings;
  settings.codec_type = VideoCodecType::H264;
  settings.width = 64;
  settings.height = 48;
  settings.start_bitrate_kbps = 300;
  settings.max_framerate = 30;
  ASSERT_EQ(encoder->InitEncode(&settings, {}), WEBRTC_VIDEO_CODEC_OK);
  Collected out;
  encoder->RegisterEncodeCompleteCallback(&out);
  const std::vector<VideoFrameType> key{VideoFrameType::Key};
  for (int i = 0; i < 4; ++i) {
    VideoFrame frame;
    // An input of another size is scaled to the encoder's.
    frame.buffer = I420Buffer::create_black(i == 1 ? 32 : 64, i == 1 ? 24 : 48);
    // 3000 ticks of the 90 kHz clock are one frame at 30 a second; the capture time beside it
    // comes back in milliseconds, 33 for frame 1.
    frame.rtp_timestamp = static_cast<std::uint32_t>(3000 * i);
    frame.timestamp_us = 33'000 * i;
    ASSERT_EQ(encoder->Encode(frame, i == 3 ? &key : nullptr), WEBRTC_VIDEO_CODEC_OK) << i;
  }
  // Nothing waits here, so each Encode must have called back before it returned.
  ASSERT_EQ(out.images.size(), 4u);
  const VideoFrameType expected[] = {VideoFrameType::Key, VideoFrameType::Delta, VideoFrameType::Delta,
                                     VideoFrameType::Key};
  for (std::size_t i = 0; i < 4; ++i) {
    const EncodedImage& image = out.images[i];
    EXPECT_EQ(image.frame_type, expected[i]) << i;
    EXPECT_EQ(image.encoded_width, 64u);
    EXPECT_EQ(image.rtp_timestamp, 3000u * i);
    EXPECT_EQ(image.capture_time_ms, 33 * static_cast<std::int64_t>(i));
    ASSERT_TRUE(image.data);
    // Four bytes of start code and at least the NAL header byte after it.
    ASSERT_GE(image.data->size(), 5u);
    EXPECT_EQ((std::vector<std::uint8_t>(image.data->begin(), image.data->begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(out.modes[i], H264PacketizationMode::NonInterleaved);
  }
  EXPECT_EQ(factory->Create({}, {"AV1", {}, {}}), nullptr);
}

TEST(ScalableVideoControllerNoLayering, KeyFrameStartsAndDeltasReferenceThePrevious) {
  ScalableVideoControllerNoLayering c;
  EXPECT_TRUE(c.NextFrameConfig(false).at(0).is_keyframe) << "the first frame starts the structure";
  const auto delta = c.NextFrameConfig(false).at(0);
  EXPECT_FALSE(delta.is_keyframe);
  // A difference of 1 means the delta refers to the frame just before it.
  EXPECT_EQ(c.OnEncodeDone(delta).frame_diffs, std::vector<int>{1});
  EXPECT_TRUE(c.NextFrameConfig(true).at(0).is_keyframe);
  EXPECT_EQ(c.DependencyStructure().templates.size(), 2u);
}

}  // namespace
}  // namespace tovrin::room
