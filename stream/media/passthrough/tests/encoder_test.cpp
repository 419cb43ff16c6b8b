/*
 * Checks that the pass-through encoder hands already encoded units on to the registered callback,
 * and when it holds, repairs or refuses them. The fixture builds an initialised H.264 encoder with
 * its callback registered, plus a unit source whose key-frame flag and rate slot the tests read
 * straight after Encode returns. The encoder carries state between calls (the last source and
 * frame id, whether forwarding is on, pending rates, a remembered AV1 sequence header), so the
 * order of calls inside a test matters. The closing tests work without the fixture, on codec
 * descriptions and the factory.
 */
#include <gtest/gtest.h>

#include "stream/media/passthrough/passthrough_video_encoder.h"
#include "stream/media/passthrough/tests/av1_units.h"
#include "stream/media/passthrough/tests/encoder_fixture.h"
#include "stream/media/passthrough/tests/log_capture.h"

namespace tovrin::stream_media {
namespace {

using room::VideoCodecType;
using testing::LogCapture;
using testing::RecordingCallback;
using testing::UnitSource;

constexpr const char* kGap = "frame gap before encoder; holding delta frames until the next keyframe";

class PassthroughEncoderTest : public ::testing::Test {
 protected:
  // Replaces the encoder and points the source at the same codec, since a unit of another codec is
  // refused. The AV1 tests call it a second time from their body; there a failed ASSERT leaves
  // this function but not the test.
  void make(const char* name, EncodedCodecKind kind) {
    encoder = std::make_unique<PassthroughVideoEncoder>(room::Environment{}, room::SdpVideoFormat{name, {}, {}});
    source.codec = kind;
    room::VideoCodecSettings settings;
    settings.codec_type = encoder->codec_type();
    ASSERT_EQ(encoder->InitEncode(&settings, {}), room::WEBRTC_VIDEO_CODEC_OK);
    encoder->RegisterEncodeCompleteCallback(&callback);
  }
  void SetUp() override { make("H264", EncodedCodecKind::H264); }

  std::unique_ptr<PassthroughVideoEncoder> encoder;
  RecordingCallback callback;
  UnitSource source;
};

TEST_F(PassthroughEncoderTest, HoldsDeltaUnitsAfterAGapUntilTheNextKeyFrame) {
  LogCapture log;
  struct Step {
    std::uint64_t source_id, frame_id;
    bool key;
    bool sent;
  };
  // Ids 5, 10, 11, 12, 15 and 2^64-1 are held and the other seven units are sent. A key unit goes
  // through whatever came before it and switches forwarding on; a delta needs forwarding on, the
  // same source and the previous id plus one.
  const Step steps[] = {
      {1, 5, false, false},  // before any key frame: held silently
      {1, 6, true, true},    {1, 7, false, true},           {1, 8, false, true},   {1, 10, false, false},  // gap
      {1, 11, false, false}, {1, 12, false, false},                                 // contiguous, still held
      {1, 13, true, true},   {1, 14, false, true},          {2, 15, false, false},  // another source: a gap as well
      {2, 16, true, true},   {2, UINT64_MAX, false, false},                         // gap
      {2, 0, true, true},  // key, then the wrap from 2^64-1 to 0 is contiguous
  };
  std::size_t sent = 0;
  std::size_t dropped = 0;
  for (const auto& s : steps) {
    // The flag stays up until it is cleared, so it is lowered before each step; otherwise one held
    // unit would make the flag check fail for the next sent one.
    source.flag->store(false);
    EXPECT_EQ(encoder->Encode(source.frame(s.source_id, s.frame_id, s.key), nullptr), room::WEBRTC_VIDEO_CODEC_OK);
    sent += s.sent ? 1 : 0;
    dropped += s.sent ? 0 : 1;
    EXPECT_EQ(callback.sent.size(), sent) << s.frame_id;
    // Held units are reported to the callback as dropped, so sent plus dropped equals the steps
    // done so far.
    EXPECT_EQ(callback.dropped.size(), dropped) << s.frame_id;
    EXPECT_EQ(source.flag->load(), !s.sent) << "held units ask for a key frame: " << s.frame_id;
  }
  // The warning comes once per gap, not once per held unit: at ids 10, 15 and 2^64-1. Units 11 and
  // 12 add none, nor does unit 5, which came before any key frame.
  EXPECT_EQ(log.count(kGap), 3);

  // 2^64-1 followed by 0 from one source is contiguous.
  encoder->Encode(source.frame(3, UINT64_MAX, true), nullptr);
  // The key unit just sent has switched forwarding on for source 3. The follower is a delta
  // because a key unit would be sent even after a gap and so prove nothing about the wrap.
  const auto before = callback.sent.size();
  encoder->Encode(source.frame(3, 0, false), nullptr);
  EXPECT_EQ(callback.sent.size(), before + 1);
}

TEST_F(PassthroughEncoderTest, ImageCarriesTheUnitUncopied) {
  auto frame = source.frame(1, 1, true);
  frame.ntp_time_ms = 777;
  frame.rotation = room::VideoRotation::R90;
  frame.color_space = room::ColorSpace{1, 1, 1, 1};
  ASSERT_EQ(encoder->Encode(frame, nullptr), 0);
  ASSERT_EQ(callback.sent.size(), 1u);
  const auto& img = callback.sent[0].image;
  // Compares addresses, not contents: equal pointers show that the image shares the source's
  // buffer.
  EXPECT_EQ(img.data->data(), as_encoded_buffer(frame.buffer)->bytes()->data());
  EXPECT_EQ(img.size, 6u);
  EXPECT_EQ(img.encoded_width, 1280u);
  EXPECT_EQ(img.encoded_height, 720u);
  EXPECT_EQ(img.rtp_timestamp, frame.rtp_timestamp);
  EXPECT_EQ(img.ntp_time_ms, 777);
  EXPECT_EQ(img.capture_time_ms, 34);  // 34332 us, truncated
  EXPECT_EQ(img.rotation, room::VideoRotation::R90);
  EXPECT_EQ(img.frame_type, room::VideoFrameType::Key);
  EXPECT_EQ(img.qp, -1);
  EXPECT_EQ(img.color_space, frame.color_space);
  EXPECT_EQ(callback.sent[0].info.codec_type, VideoCodecType::H264);
  EXPECT_TRUE(callback.sent[0].info.end_of_picture);
  // The fixture's format has no packetization-mode parameter, so this value does not come from the
  // format it was given.
  EXPECT_EQ(callback.sent[0].info.h264.packetization_mode, room::H264PacketizationMode::NonInterleaved);
}

TEST_F(PassthroughEncoderTest, KeyFrameRequestsOfTheEngine) {
  // The Key entry does not have to come first in the list: here it stands second and still counts
  // as a request.
  const std::vector<room::VideoFrameType> want_key{room::VideoFrameType::Delta, room::VideoFrameType::Key};
  encoder->Encode(source.frame(1, 1, true), &want_key);
  EXPECT_FALSE(source.flag->load()) << "already a key frame";
  encoder->Encode(source.frame(1, 2, false), &want_key);
  EXPECT_TRUE(source.flag->exchange(false));
  const std::vector<room::VideoFrameType> delta_only{room::VideoFrameType::Delta};
  encoder->Encode(source.frame(1, 3, false), &delta_only);
  EXPECT_FALSE(source.flag->load());
  // A request does not hold units back: the delta that raised the flag was forwarded too.
  EXPECT_EQ(callback.sent.size(), 3u);
}

TEST_F(PassthroughEncoderTest, RatesReachTheNextGoodUnitOnce) {
  // Two updates arrive before the first unit, and the later replaces the earlier. Its two bitrates
  // are summed, 700,000 + 100,000 = 800,000, and the frame rate of 30 goes along.
  encoder->SetRates({{1'000'000, 500'000}, 60});
  encoder->SetRates({{700'000, 100'000}, 30});
  // Refused units leave the rates pending.
  UnitSource av1;
  av1.codec = EncodedCodecKind::AV1;
  EXPECT_EQ(encoder->Encode(av1.frame(1, 1, true), nullptr), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  room::VideoFrame raw;
  raw.buffer = room::I420Buffer::create_black(4, 4);
  EXPECT_EQ(encoder->Encode(raw, nullptr), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  // The AV1 unit did reach the encoder, yet its own source must see no update, or the rates would
  // be spent on a unit that is not sent.
  EXPECT_EQ(av1.rates->take_rate_update().pending, false);

  encoder->Encode(source.frame(1, 1, true), nullptr);
  EXPECT_EQ(source.rates->take_rate_update(), (RateUpdate{true, 800'000, 30.0}));
  encoder->Encode(source.frame(1, 2, false), nullptr);
  EXPECT_EQ(source.rates->take_rate_update().pending, false);
}

TEST_F(PassthroughEncoderTest, FailuresAndWhatTheyLeaveBehind) {
  LogCapture log;
  PassthroughVideoEncoder bare(room::Environment{}, {"H264", {}, {}});
  EXPECT_EQ(bare.Encode(source.frame(1, 1, true), nullptr), room::WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_EQ(log.count("PassthroughVideoEncoder callback is not registered"), 1);

  room::VideoFrame raw;
  raw.buffer = room::I420Buffer::create_black(4, 4);
  EXPECT_EQ(encoder->Encode(raw, nullptr), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(log.count("received a non-encoded frame buffer"), 1);
  UnitSource vp8;
  vp8.codec = EncodedCodecKind::VP8;
  EXPECT_EQ(encoder->Encode(vp8.frame(1, 1, true), nullptr), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  UnitSource odd;
  odd.codec = static_cast<EncodedCodecKind>(9);
  EXPECT_EQ(encoder->Encode(odd.frame(1, 1, true), nullptr), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(log.count("frame codec does not match sender codec"), 2);

  // An empty unit turns forwarding off: the next delta is held.
  EXPECT_EQ(encoder->Encode(source.frame(1, 1, true, {}), nullptr), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(log.count("PassthroughVideoEncoder received an empty frame"), 1);
  // A held delta is no error, so this returns 0; the empty list on the next line is what shows it
  // was not forwarded.
  EXPECT_EQ(encoder->Encode(source.frame(1, 2, false), nullptr), 0);
  EXPECT_TRUE(callback.sent.empty());

  // A failed hand-over does the same.
  callback.fail = true;
  EXPECT_EQ(encoder->Encode(source.frame(1, 3, true), nullptr), room::WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(log.count("PassthroughVideoEncoder callback failed 1"), 1);
  callback.fail = false;
  // Id 4 follows id 3 directly, so a gap cannot explain the hold; it is the failed hand-over that
  // switched forwarding off.
  encoder->Encode(source.frame(1, 4, false), nullptr);
  EXPECT_EQ(callback.sent.size(), 1u) << "only the failed key unit reached the callback";

  // Release forgets the callback.
  encoder->Release();
  EXPECT_EQ(encoder->Encode(source.frame(1, 5, true), nullptr), room::WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

TEST_F(PassthroughEncoderTest, InitEncodeChecksTheCodec) {
  room::VideoCodecSettings vp8;
  vp8.codec_type = VideoCodecType::VP8;
  EXPECT_EQ(encoder->InitEncode(nullptr, {}), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder->InitEncode(&vp8, {}), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);

  make("AV1", EncodedCodecKind::AV1);
  // The fixture passes no scalability mode, so L1T1 is the default for AV1; a mode given
  // explicitly, as below, is kept.
  EXPECT_EQ(encoder->codec_settings().scalability_mode, "L1T1");
  room::VideoCodecSettings l1t3;
  l1t3.codec_type = VideoCodecType::AV1;
  l1t3.scalability_mode = "L1T3";
  ASSERT_EQ(encoder->InitEncode(&l1t3, {}), 0);
  EXPECT_EQ(encoder->codec_settings().scalability_mode, "L1T3");
}

TEST_F(PassthroughEncoderTest, Av1UnitsAreRepairedAndKeepTheirSequenceHeader) {
  using namespace testing;
  make("AV1", EncodedCodecKind::AV1);
  LogCapture log;
  const auto sh = av1_sequence_header(1280, 720);
  // A delimiter in front goes; the header is remembered.
  ASSERT_EQ(encoder->Encode(source.frame(1, 1, true, cat({av1_temporal_delimiter(), sh, av1_frame(1)})), nullptr), 0);
  ASSERT_EQ(encoder->Encode(source.frame(1, 2, false, av1_frame(2)), nullptr), 0);
  // This key unit arrives without a sequence header, which a decoder needs to start at a key
  // frame; the encoder puts the remembered one in front.
  ASSERT_EQ(encoder->Encode(source.frame(1, 3, true, av1_frame(3)), nullptr), 0);
  ASSERT_EQ(callback.sent.size(), 3u);
  EXPECT_EQ(*callback.sent[0].image.data, cat({sh, av1_frame(1)}));
  EXPECT_EQ(*callback.sent[1].image.data, av1_frame(2)) << "a delta unit never gets the header";
  EXPECT_EQ(*callback.sent[2].image.data, cat({sh, av1_frame(3)}));

  const auto& key_info = callback.sent[0].info;
  EXPECT_EQ(key_info.scalability_mode, "L1T1");
  // A key unit carries the template structure that describes the dependency layout; the delta
  // after it carries just its own frame info.
  ASSERT_TRUE(key_info.generic_frame_info && key_info.template_structure);
  ASSERT_TRUE(callback.sent[1].info.generic_frame_info);
  EXPECT_FALSE(callback.sent[1].info.template_structure);
  EXPECT_EQ(callback.sent[1].info.generic_frame_info->frame_diffs, std::vector<int>{1});

  // InitEncode forgets the header.
  room::VideoCodecSettings settings;
  settings.codec_type = VideoCodecType::AV1;
  encoder->InitEncode(&settings, {});
  ASSERT_EQ(encoder->Encode(source.frame(1, 4, true, av1_frame(4)), nullptr), 0);
  EXPECT_EQ(*callback.sent.back().image.data, av1_frame(4));

  // An IVF file header alone becomes empty; a lone delimiter cannot be packetised.
  std::vector<std::uint8_t> ivf(32, 0);
  // An IVF file header is 32 bytes long and opens with DKIF, so removing it from this buffer
  // leaves nothing.
  ivf[0] = 'D', ivf[1] = 'K', ivf[2] = 'I', ivf[3] = 'F';
  EXPECT_EQ(encoder->Encode(source.frame(1, 5, true, ivf), nullptr), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder->Encode(source.frame(1, 6, true, av1_temporal_delimiter()), nullptr),
            room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(log.count("received an AV1 frame that WebRTC cannot packetize"), 2);
  // The source's own bytes are never touched.
  const auto frame = source.frame(1, 7, true, cat({av1_temporal_delimiter(), av1_frame(7)}));
  encoder->Encode(frame, nullptr);
  // The delimiter is stripped for sending, so Encode has to work on a copy; the frame still holds
  // the whole unit afterwards.
  EXPECT_EQ(*as_encoded_buffer(frame.buffer)->bytes(), cat({av1_temporal_delimiter(), av1_frame(7)}));
}

TEST(CodecSpecificInfo, Vp8AndVp9Descriptions) {
  room::ScalableVideoControllerNoLayering controller;
  room::CodecSpecificInfo vp8;
  fill_codec_specific_info(vp8, VideoCodecType::VP8, 640, 360, true, controller);
  EXPECT_EQ(vp8.vp8.key_idx, -1);
  EXPECT_TRUE(vp8.end_of_picture);

  for (const bool key : {true, false}) {
    room::CodecSpecificInfo info;
    fill_codec_specific_info(info, VideoCodecType::VP9, 640, 360, key, controller);
    const auto& v = info.vp9;
    EXPECT_EQ(v.inter_pic_predicted, !key);
    EXPECT_EQ(v.ss_data_available, key);
    EXPECT_EQ(v.spatial_layer_resolution_present, key);
    EXPECT_EQ(v.width[0], 640);
    EXPECT_EQ(v.height[0], 360);
    EXPECT_EQ(v.num_ref_pics, key ? 0 : 1);
    EXPECT_EQ(v.gof.num_frames_in_gof, 1);
    // One frame in the group with a difference of 1: a picture refers to the one just before it.
    EXPECT_EQ(v.gof.pid_diff, (std::vector<std::vector<int>>{{1}}));
  }
}

TEST(PassthroughEncoderFactory, FormatsNamesAndSupport) {
  struct Name {
    const char* name;
    VideoCodecType type;
  };
  // Names match by exact spelling, with HEVC as a second name for H265. Other casing gives
  // Generic, and the factory below refuses h264 as well.
  const Name names[] = {
      {"H264", VideoCodecType::H264},    {"H265", VideoCodecType::H265},   {"HEVC", VideoCodecType::H265},
      {"VP8", VideoCodecType::VP8},      {"VP9", VideoCodecType::VP9},     {"AV1", VideoCodecType::AV1},
      {"h264", VideoCodecType::Generic}, {"Av1", VideoCodecType::Generic}, {"", VideoCodecType::Generic}};
  for (const auto& n : names) {
    EXPECT_EQ(codec_type_from_name(n.name), n.type) << n.name;
  }

  PassthroughVideoEncoderFactory factory;
  const auto formats = factory.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 6u);
  EXPECT_EQ(formats[2].scalability_modes, std::vector<std::string>{"L1T1"});
  EXPECT_EQ(formats[3].parameters.at("profile-level-id"), "42e01f");
  EXPECT_EQ(factory.GetImplementations(), formats);

  EXPECT_EQ(factory.Create({}, {"h264", {}, {}}), nullptr);
  EXPECT_EQ(factory.Create({}, {"VP7", {}, {}}), nullptr);
  auto hevc = factory.Create({}, {"HEVC", {{"x", "1"}}, {}});
  ASSERT_NE(hevc, nullptr);
  // The static_cast relies on this factory returning PassthroughVideoEncoder objects directly; a
  // wrapper around them would make these reads undefined.
  EXPECT_EQ(static_cast<PassthroughVideoEncoder*>(hevc.get())->codec_type(), VideoCodecType::H265);
  EXPECT_EQ(static_cast<PassthroughVideoEncoder*>(hevc.get())->format().parameters.at("x"), "1");
  EXPECT_EQ(hevc->GetEncoderInfo().implementation_name, "LiveKit pre-encoded passthrough");
  EXPECT_FALSE(hevc->GetEncoderInfo().scaling_enabled);

  const room::CodecSupport yes{true, true};
  const room::CodecSupport no{false, false};
  EXPECT_EQ(factory.QueryCodecSupport({"AV1", {}, {}}, std::string("L1T3")), no);
  EXPECT_EQ(factory.QueryCodecSupport({"AV1", {}, {}}, std::string("L1T1")), yes);
  // AV1 is turned down for L1T3 in this query, whereas VP9 is accepted even with L3T3.
  EXPECT_EQ(factory.QueryCodecSupport({"VP9", {}, {}}, std::string("L3T3")), yes);
  EXPECT_EQ(factory.QueryCodecSupport({"VP7", {}, {}}, std::nullopt), no);
}

}  // namespace
}  // namespace tovrin::stream_media
