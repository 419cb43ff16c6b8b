/*
 * Tests the pass-through decoder, its factory, and the factory that chooses between passing
 * through and real decoding. Encoded images go in through Decode and come out in a recording
 * callback as frames whose buffers still hold the encoded bytes. Requests made on those buffers
 * travel back as the return value of a later Decode. A fake set of built-in decoders lets the
 * decode-mode tests pick how the H.264 probe ends.
 */
#include <gtest/gtest.h>

#include "stream/media/passthrough/tests/av1_units.h"
#include "stream/media/passthrough/tests/log_capture.h"
#include "stream/media/passthrough/video_decoder_factory.h"

namespace tovrin::stream_media {
namespace {

using room::SdpVideoFormat;
using testing::LogCapture;

// Must outlive the decoder's use of it, since registration passes a plain pointer.
class Frames final : public room::DecodedImageCallback {
 public:
  void Decoded(room::VideoFrame& frame, std::optional<std::int32_t> decode_time_ms,
               std::optional<std::uint8_t> qp) override {
    // Nothing is decoded, so neither a decode time nor a quantiser may be reported.
    EXPECT_FALSE(decode_time_ms.has_value());
    EXPECT_FALSE(qp.has_value());
    frames.push_back(frame);
  }
  EncodedVideoFrameBuffer* unit(std::size_t i) const { return as_encoded_buffer(frames.at(i).buffer); }
  std::vector<room::VideoFrame> frames;
};

// A size left at 0x0 means the image does not state one, so the decoder has to keep or find its
// own. The byte count is taken before the vector is moved.
room::EncodedImage image(std::vector<std::uint8_t> bytes, bool key, std::uint32_t w = 0, std::uint32_t h = 0) {
  room::EncodedImage img;
  img.size = bytes.size();
  img.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  img.frame_type = key ? room::VideoFrameType::Key : room::VideoFrameType::Delta;
  img.encoded_width = w;
  img.encoded_height = h;
  img.rtp_timestamp = 9000;
  img.rotation = room::VideoRotation::R180;
  return img;
}

// The room's own decoders in decode mode, with a chosen H.264 probe outcome.
class FakeDecoders final : public room::BuiltinVideoDecoders {
 public:
  // Each value ends the H.264 probe at a different stage: support not compiled in, creation giving
  // null, Configure returning false, or full success.
  enum class Probe { NotCompiled, Null, ConfigureFails, Works };
  explicit FakeDecoders(Probe probe) : probe_(probe) {}
  H264Support h264_support() const override {
    return probe_ == Probe::NotCompiled ? H264Support::NotCompiled : H264Support::Compiled;
  }
  std::unique_ptr<room::VideoDecoder> create_h264() override {
    if (probe_ == Probe::Null) {
      return nullptr;
    }
    // The number 99, like 100 in create, only has to be some source number, as no test reads it.
    auto d = std::make_unique<PassthroughVideoDecoder>(EncodedCodecKind::H264, 99);
    configure_ok_ = probe_ == Probe::Works;
    return std::make_unique<Configurable>(std::move(d), configure_ok_);
  }
  std::vector<SdpVideoFormat> vp9_formats() const override { return {{"VP9", {{"profile-id", "0"}}, {}}}; }
  std::vector<SdpVideoFormat> h264_formats() const override { return {room::h264_format("42e0", "1")}; }
  std::vector<std::string> av1_scalability_modes() const override { return {"L1T1", "L1T2"}; }
  std::unique_ptr<room::VideoDecoder> create(room::VideoCodecType codec) override {
    return std::make_unique<PassthroughVideoDecoder>(
        codec == room::VideoCodecType::VP8 ? EncodedCodecKind::VP8 : EncodedCodecKind::AV1, 100);
  }

 private:
  // Forwards each call to the inner decoder except Configure, whose answer is fixed in advance by
  // the chosen probe outcome.
  class Configurable final : public room::VideoDecoder {
   public:
    Configurable(std::unique_ptr<room::VideoDecoder> inner, bool ok) : inner_(std::move(inner)), ok_(ok) {}
    bool Configure(const room::VideoDecoderSettings&) override { return ok_; }
    int Decode(const room::EncodedImage& i, std::int64_t t) override { return inner_->Decode(i, t); }
    int RegisterDecodeCompleteCallback(room::DecodedImageCallback* c) override {
      return inner_->RegisterDecodeCompleteCallback(c);
    }
    int Release() override { return inner_->Release(); }

   private:
    std::unique_ptr<room::VideoDecoder> inner_;
    bool ok_;
  };
  Probe probe_;
  bool configure_ok_ = false;
};

TEST(PassthroughDecoder, NumbersFramesAndAnswersKeyFrameRequestsOnce) {
  PassthroughVideoDecoderFactory factory;
  auto first = factory.Create({}, {"H264", {}, {}});
  // Lower case is accepted here, unlike in the encoder's name lookup, which is exact.
  auto second = factory.Create({}, {"hevc", {}, {}});
  ASSERT_TRUE(first && second);
  // The decoder number matters beyond this check: it returns below as source_id on every frame,
  // which lets the encoder notice a change of source.
  EXPECT_EQ(static_cast<PassthroughVideoDecoder*>(first.get())->decoder_number(), 1u);
  EXPECT_EQ(static_cast<PassthroughVideoDecoder*>(second.get())->decoder_number(), 2u);
  EXPECT_EQ(first->ImplementationName(), "LiveKit encoded passthrough");

  Frames out;
  first->RegisterDecodeCompleteCallback(&out);
  EXPECT_EQ(first->Decode(image({0, 0, 0, 1, 0x65}, true, 1920, 1080), 0), room::WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(first->Decode(image({0, 0, 0, 1, 0x41}, false), 0), room::WEBRTC_VIDEO_CODEC_OK);
  // The two requests come from different frames but merge. The next Decode reports them once while
  // still delivering its own frame, and the one after returns plain OK.
  out.unit(0)->request_keyframe();
  out.unit(1)->request_keyframe();
  EXPECT_EQ(first->Decode(image({0, 0, 0, 1, 0x41}, false, 1920, 0), 0), room::WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME);
  EXPECT_EQ(first->Decode(image({0, 0, 0, 1, 0x41}, false), 0), room::WEBRTC_VIDEO_CODEC_OK);

  ASSERT_EQ(out.frames.size(), 4u);
  for (std::size_t i = 0; i < out.frames.size(); ++i) {
    auto* u = out.unit(i);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->source_id(), 1u);
    // Frame ids start at 0 and rise by one without gaps, which is the continuity the pass-through
    // encoder checks.
    EXPECT_EQ(u->frame_id(), i);
    EXPECT_EQ(u->codec_kind(), EncodedCodecKind::H264);
    EXPECT_EQ(u->width(), 1920) << "the size carries over; 1920x0 does not change it";
    EXPECT_EQ(u->height(), 1080);
    EXPECT_EQ(out.frames[i].rtp_timestamp, 9000u);
    EXPECT_EQ(out.frames[i].rotation, room::VideoRotation::R180);
  }
  EXPECT_TRUE(out.unit(0)->is_keyframe());
  EXPECT_FALSE(out.unit(1)->is_keyframe());
}

TEST(PassthroughDecoder, RefusalsAndShortImages) {
  LogCapture log;
  PassthroughVideoDecoder decoder(EncodedCodecKind::VP8, 7);
  EXPECT_EQ(decoder.Decode(image({1, 2}, true), 0), room::WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_EQ(log.count("PassthroughVideoDecoder callback is not registered"), 1);

  Frames out;
  decoder.RegisterDecodeCompleteCallback(&out);
  // Has no data at all, while the next image has data but a declared size of 0. Both are refused
  // and neither reaches the callback.
  room::EncodedImage none;
  EXPECT_EQ(decoder.Decode(none, 0), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  auto empty = image({1, 2}, true);
  empty.size = 0;
  EXPECT_EQ(decoder.Decode(empty, 0), room::WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_TRUE(out.frames.empty());

  auto longer = image({1, 2, 3, 4, 5}, true);
  // The declared size wins when it is smaller than the data, so five bytes with size 3 give the
  // first three.
  longer.size = 3;
  ASSERT_EQ(decoder.Decode(longer, 0), 0);
  EXPECT_EQ(*out.unit(0)->bytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  // A size past the data's end passes on what is there, never more.
  auto shorter = image({1, 2}, true);
  shorter.size = 50;
  ASSERT_EQ(decoder.Decode(shorter, 0), 0);
  EXPECT_EQ(*out.unit(1)->bytes(), (std::vector<std::uint8_t>{1, 2}));
  // A whole image is shared, not copied.
  const auto whole = image({9, 9}, false);
  decoder.Decode(whole, 0);
  // Comparing addresses rather than contents proves that no copy was made.
  EXPECT_EQ(out.unit(2)->bytes()->data(), whole.data->data());

  decoder.Release();
  EXPECT_EQ(decoder.Decode(whole, 0), room::WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

TEST(PassthroughDecoder, Av1KeyFramesReadTheirSize) {
  using namespace testing;
  PassthroughVideoDecoder decoder(EncodedCodecKind::AV1, 3);
  Frames out;
  decoder.RegisterDecodeCompleteCallback(&out);
  // The size is still 0x0 afterwards, although the unit carries a 640x360 header.
  decoder.Decode(image(cat({av1_sequence_header(640, 360), av1_frame(1)}), false), 0);  // delta: not read
  decoder.Decode(image(cat({av1_sequence_header(1280, 720), av1_frame(2)}), true), 0);
  decoder.Decode(image(av1_frame(3), false), 0);
  decoder.Decode(image(av1_frame(4), true), 0);  // no header: the size stays
  // The size stated on the image takes precedence over the 1280x720 in the header.
  decoder.Decode(image(cat({av1_sequence_header(1280, 720), av1_frame(5)}), true, 800, 600), 0);
  // One entry for each Decode above, in order, showing the size known after that unit.
  const std::pair<int, int> sizes[] = {{0, 0}, {1280, 720}, {1280, 720}, {1280, 720}, {800, 600}};
  ASSERT_EQ(out.frames.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out.unit(i)->width(), sizes[i].first) << i;
    EXPECT_EQ(out.unit(i)->height(), sizes[i].second) << i;
  }
}

TEST(PassthroughDecoderFactory, ListsAndNames) {
  struct Name {
    const char* name;
    std::optional<EncodedCodecKind> kind;
  };
  const Name names[] = {{"h264", EncodedCodecKind::H264},
                        {"H265", EncodedCodecKind::H265},
                        {"hevc", EncodedCodecKind::H265},
                        {"Vp8", EncodedCodecKind::VP8},
                        {"VP9", EncodedCodecKind::VP9},
                        {"Av1", EncodedCodecKind::AV1},
                        {"VP7", std::nullopt},
                        {"", std::nullopt}};
  PassthroughVideoDecoderFactory factory;
  for (const auto& n : names) {
    EXPECT_EQ(codec_kind_from_name(n.name), n.kind) << n.name;
    // The true argument does not reduce support here, unlike in decode mode, where it rules out
    // VP8 and H264.
    EXPECT_EQ(factory.QueryCodecSupport({n.name, {}, {}}, true), (room::CodecSupport{n.kind.has_value(), false}));
    EXPECT_EQ(factory.Create({}, {n.name, {}, {}}) != nullptr, n.kind.has_value()) << n.name;
  }
  const auto formats = factory.GetSupportedFormats();
  // The ten H264 entries fill indexes 0 to 9, H265 follows at 10, and the entry with a level-idx
  // is last at 13.
  ASSERT_EQ(formats.size(), 14u);
  const char* ids[] = {"42e034", "420034", "4d0034", "640c34", "640034"};
  // The five profile ids appear twice, first with packetization mode 1 and then with 0. Index 7,
  // for example, has ids[2], "4d0034", and mode "0".
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(formats[i].parameters.at("profile-level-id"), ids[i % 5]);
    EXPECT_EQ(formats[i].parameters.at("packetization-mode"), i < 5 ? "1" : "0");
  }
  EXPECT_EQ(formats[10].name, "H265");
  EXPECT_EQ(formats[13].parameters.at("level-idx"), "5");
}

TEST(VideoDecoderFactory, PassthroughMode) {
  LogCapture log;
  MediaGlue glue;
  EXPECT_EQ(glue.video_decode_mode(), VideoDecodeMode::Decode);
  // The mode is set before the factory is made, and the factory then reports that mode.
  glue.set_video_decode_mode(VideoDecodeMode::Passthrough);
  auto factory = glue.make_decoder_factory();
  EXPECT_EQ(factory->mode(), VideoDecodeMode::Passthrough);
  EXPECT_EQ(log.count("Video decoding disabled: received access units are passed through undecoded"), 1);
  EXPECT_EQ(factory->GetSupportedFormats().size(), 14u);
  EXPECT_NE(dynamic_cast<PassthroughVideoDecoder*>(factory->Create({}, {"Av1", {}, {}}).get()), nullptr);
  // An unsupported codec gives no decoder and a warning; it does not fall back to real decoding.
  EXPECT_EQ(factory->Create({}, {"VP7", {}, {}}), nullptr);
  EXPECT_EQ(log.count("Pass-through decoding is enabled but VP7 is not supported; no decoder"), 1);
}

TEST(VideoDecoderFactory, DecodeModeProbesH264) {
  using Probe = FakeDecoders::Probe;
  struct Case {
    Probe probe;
    const char* warning;
  };
  const Case cases[] = {
      {Probe::NotCompiled, "Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)"},
      {Probe::Null, "H264Decoder::Create() returned null"},
      {Probe::ConfigureFails, "Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec"},
      {Probe::Works, nullptr},
  };
  for (const auto& c : cases) {
    // Created before the factory so that warnings logged during construction are caught too, and
    // anew in each round so that counts do not add up across cases.
    LogCapture log;
    VideoDecoderFactory factory(VideoDecodeMode::Decode, std::make_unique<FakeDecoders>(c.probe));
    const bool usable = c.warning == nullptr;
    EXPECT_EQ(factory.h264_usable(), usable);
    if (!usable) {
      EXPECT_EQ(log.count(c.warning), 1);
      EXPECT_EQ(log.count("Internal H264 decoder is unavailable, not advertising its formats"), 1);
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    const auto formats = factory.GetSupportedFormats();
    // VP8, one VP9 format and AV1 make three, and the single H264 format is the fourth when the
    // probe succeeds.
    ASSERT_EQ(formats.size(), usable ? 4u : 3u);
    EXPECT_EQ(formats.front().name, "VP8");
    EXPECT_EQ(formats.back().scalability_modes, (std::vector<std::string>{"L1T1", "L1T2"}));
    const SdpVideoFormat h264 = room::h264_format("42e0", "1");
    EXPECT_EQ(factory.QueryCodecSupport(h264, false).is_supported, usable);
    // Refused even when H264 is usable. Of the codecs asked about with true, only VP9 is
    // supported.
    EXPECT_FALSE(factory.QueryCodecSupport(h264, true).is_supported);
    EXPECT_FALSE(factory.QueryCodecSupport({"VP8", {}, {}}, true).is_supported);
    EXPECT_TRUE(factory.QueryCodecSupport({"vp9", {}, {}}, true).is_supported);
    EXPECT_EQ(factory.Create({}, h264) != nullptr, usable);
    if (!usable) {
      EXPECT_EQ(log.count("No VideoDecoder found for H264"), 1);
    }
    // A failed H.264 probe must not affect the other codecs.
    EXPECT_NE(factory.Create({}, {"vp8", {}, {}}), nullptr);
  }
}

}  // namespace
}  // namespace tovrin::stream_media
