#include <gtest/gtest.h>

#include "room/codec/scalable_video_controller.h"
#include "room/codec/sdp_video_format.h"
#include "room/codec/video_frame_buffer.h"

namespace tovrin::room {
namespace {

TEST(SdpVideoFormat, SameCodecComparesProfilesAndModes) {
  struct Case {
    SdpVideoFormat a, b;
    bool same;
  };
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
    EXPECT_EQ(is_same_codec(c.b, c.a), c.same);
  }
}

TEST(SdpVideoFormat, ClosestFormatSharesTheMostParameters) {
  const std::vector<SdpVideoFormat> list{h264_format("42e0", "0"), h264_format("42e0", "1"), {"VP8", {}, {}}};
  EXPECT_EQ(closest_format({"h264", {{"packetization-mode", "1"}}, {}}, list), list[1]);
  EXPECT_EQ(closest_format({"H264", {}, {}}, list), list[0]);
  EXPECT_EQ(closest_format({"AV1", {}, {}}, list), std::nullopt);
}

TEST(I420Buffer, CropAndScalePicksTheRegion) {
  auto src = I420Buffer::create_black(8, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      src->y()[y * 8 + x] = static_cast<std::uint8_t>(y * 8 + x);
    }
  }
  const auto out = src->CropAndScale(4, 4, 4, 4, 2, 2);
  ASSERT_EQ(out->width(), 2);
  const auto* pic = out->GetI420();
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->y()[0], 36);
  EXPECT_EQ(pic->y()[1], 38);
  EXPECT_EQ(pic->y()[2], 52);
  EXPECT_EQ(pic->u()[0], 128);
  EXPECT_EQ(src->ToI420(), src);
}

TEST(ScalableVideoControllerNoLayering, KeyFrameStartsAndDeltasReferenceThePrevious) {
  ScalableVideoControllerNoLayering c;
  EXPECT_TRUE(c.NextFrameConfig(false).at(0).is_keyframe) << "the first frame starts the structure";
  const auto delta = c.NextFrameConfig(false).at(0);
  EXPECT_FALSE(delta.is_keyframe);
  EXPECT_EQ(c.OnEncodeDone(delta).frame_diffs, std::vector<int>{1});
  EXPECT_TRUE(c.NextFrameConfig(true).at(0).is_keyframe);
  EXPECT_EQ(c.DependencyStructure().templates.size(), 2u);
}

}  // namespace
}  // namespace tovrin::room
