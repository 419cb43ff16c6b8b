/*
 * Checks which encoder is chosen for a codec format: one of the room's built-in ones, a
 * pass-through one, or none. A fake built-in factory hands out fake encoders that share one
 * counter with the fixture, so a test can tell whether a frame reached them. A backend parameter
 * in the format pins the choice. The outer factory wraps the chosen encoder in a simulcast adapter
 * and, unless the pin is preencoded, in a guard that drops pre-encoded units; internal() gives
 * access to the choice without that wrapping.
 */
#include <gtest/gtest.h>

#include "room/codec/simulcast_encoder_adapter.h"
#include "stream/media/passthrough/encoded_frame_guard_encoder.h"
#include "stream/media/passthrough/passthrough_video_encoder.h"
#include "stream/media/passthrough/tests/encoder_fixture.h"
#include "stream/media/passthrough/tests/log_capture.h"
#include "stream/media/passthrough/video_encoder_factory.h"

namespace tovrin::stream_media {
namespace {

using room::SdpVideoFormat;
using testing::LogCapture;

// Used as the room's own H.264 entry and also compared whole with the pass-through one, so its
// three parameters have to stay identical to what the pass-through factory offers.
const SdpVideoFormat kH264{
    "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}}, {}};

// A raw-frame encoder standing in for the room's own: counts what it is given.
class FakeEncoder final : public room::VideoEncoder {
 public:
  explicit FakeEncoder(int* encodes) : encodes_(encodes) {}
  int InitEncode(const room::VideoCodecSettings*, const room::EncoderSettings&) override { return 0; }
  int RegisterEncodeCompleteCallback(room::EncodedImageCallback*) override { return 0; }
  int Release() override { return 0; }
  int Encode(const room::VideoFrame&, const std::vector<room::VideoFrameType>*) override {
    ++*encodes_;
    return 0;
  }
  void SetRates(const room::RateControlParameters&) override {}
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "fake software";
    return info;
  }

 private:
  int* encodes_;
};

// The room's built-in encoders, as a list the tests choose.
class FakeBuiltin final : public room::VideoEncoderFactory {
 public:
  FakeBuiltin(std::vector<SdpVideoFormat> formats, int* encodes) : formats_(std::move(formats)), encodes_(encodes) {}
  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  // Builds an encoder for whatever format it is asked for, so a nullptr seen in a test is a
  // refusal by the factory under test, not by this fake.
  std::unique_ptr<room::VideoEncoder> Create(const room::Environment&, const SdpVideoFormat&) override {
    return std::make_unique<FakeEncoder>(encodes_);
  }

 private:
  std::vector<SdpVideoFormat> formats_;
  int* encodes_;
};

// H265 is not in the list, which lets the tests see a codec refused that the pass-through factory
// itself can make. AV1 names two modes, so L1T3 is supported by this list but not by the
// pass-through entry.
std::vector<SdpVideoFormat> software_list() {
  return {{"VP8", {}, {}}, {"VP9", {{"profile-id", "0"}}, {}}, kH264, {"AV1", {}, {"L1T1", "L1T3"}}};
}

class EncoderFactoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<VideoEncoderFactory> make(std::vector<SdpVideoFormat> builtin = software_list(),
                                            std::optional<std::string> preferred = std::nullopt) {
    return std::make_unique<VideoEncoderFactory>(std::make_unique<FakeBuiltin>(std::move(builtin), &encodes),
                                                 preferred);
  }
  int encodes = 0;
};

TEST(EncoderBackend, NamesAndCodecNames) {
  struct Case {
    const char* value;
    std::optional<VideoEncoderBackend> backend;
  };
  // Names match exactly and in lower case. Other values, auto and the empty string included, read
  // as no pin rather than as an error.
  const Case cases[] = {{"software", VideoEncoderBackend::Software},
                        {"hardware", VideoEncoderBackend::Hardware},
                        {"nvenc", VideoEncoderBackend::Nvenc},
                        {"vaapi", VideoEncoderBackend::Vaapi},
                        {"videotoolbox", VideoEncoderBackend::VideoToolbox},
                        {"preencoded", VideoEncoderBackend::Preencoded},
                        {"auto", std::nullopt},
                        {"Preencoded", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_encoder_backend({"H264", {{kEncoderBackendParameter, c.value}}, {}}), c.backend) << c.value;
  }
  EXPECT_EQ(parse_encoder_backend(kH264), std::nullopt);

  // Adding a second pin overwrites the first, and stripping gives back the format as it was before
  // either.
  const auto pinned =
      add_encoder_backend(add_encoder_backend(kH264, VideoEncoderBackend::Software), VideoEncoderBackend::Preencoded);
  EXPECT_EQ(pinned.parameters.at(kEncoderBackendParameter), "preencoded");
  EXPECT_EQ(strip_encoder_backend(pinned), kH264);

  // Here casing is ignored and HEVC equals H265, unlike codec_type_from_name, which is exact about
  // casing.
  EXPECT_TRUE(same_codec_name("h264", "H264"));
  EXPECT_TRUE(same_codec_name("hevc", "H265"));
  EXPECT_TRUE(same_codec_name("HEVC", "h265"));
  EXPECT_FALSE(same_codec_name("VP8", "VP9"));
  EXPECT_FALSE(same_codec_name("H264", "H265"));
}

TEST_F(EncoderFactoryTest, PreferredHardwareEncoderOnlyWarns) {
  struct Case {
    std::optional<std::string> value;
    const char* warning;
  };
  const Case cases[] = {
      {std::nullopt, nullptr},
      {"nvenc", "LIVEKIT_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in"},
      {"vaapi", "LIVEKIT_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in"},
      {"NVENC", "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"NVENC\"; expected \"nvenc\" or \"vaapi\"."},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto factory = make(software_list(), c.value);
    EXPECT_EQ(log.lines().size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1) << *c.value;
    }
    // 4 built-in formats plus 4 pass-through ones, whatever the preferred value was.
    EXPECT_EQ(factory->GetSupportedFormats().size(), 8u);
  }
}

TEST_F(EncoderFactoryTest, FormatsAddThePassThroughCodecsTheRoomKnows) {
  // H.264 named twice by the room's list still adds the pass-through entry once.
  auto list = software_list();
  list.push_back(room::h264_format("6400", "1"));
  auto factory = make(list);
  const auto formats = factory->GetSupportedFormats();
  // 5 built-in entries plus VP8, VP9, AV1 and H264 for pass-through make 9.
  ASSERT_EQ(formats.size(), 9u);
  EXPECT_EQ(std::vector<SdpVideoFormat>(formats.begin(), formats.begin() + 5), list);
  EXPECT_EQ(formats[5].name, "VP8");
  EXPECT_EQ(formats[6].name, "VP9");
  EXPECT_EQ(formats[7].scalability_modes, std::vector<std::string>{"L1T1"});
  EXPECT_EQ(formats[7].parameters.at("level-idx"), "5");
  EXPECT_EQ(formats[8], kH264);
  // The pass-through factory can make H265, but the room's list does not name it, so it is not
  // offered.
  for (const auto& f : formats) {
    EXPECT_FALSE(same_codec_name(f.name, "H265")) << f.name;
  }

  const auto impls = factory->GetImplementations();
  // Pass-through entries are absent here: one entry comes back per built-in format, each pinned to
  // software.
  ASSERT_EQ(impls.size(), 5u);
  for (const auto& f : impls) {
    EXPECT_EQ(f.parameters.at(kEncoderBackendParameter), "software");
  }
}

TEST_F(EncoderFactoryTest, PreencodedGetsTheBareAdapterOverPassThroughEncoders) {
  auto factory = make();
  auto preencoded = factory->Create({}, add_encoder_backend(kH264, VideoEncoderBackend::Preencoded));
  // A guard around the adapter would make this cast fail. It has to be missing, as it would drop
  // the very units this encoder is for.
  auto* adapter = dynamic_cast<room::SimulcastEncoderAdapter*>(preencoded.get());
  ASSERT_NE(adapter, nullptr);
  room::VideoCodecSettings settings;
  settings.codec_type = room::VideoCodecType::H264;
  ASSERT_EQ(adapter->InitEncode(&settings, {}), 0);
  EXPECT_NE(dynamic_cast<PassthroughVideoEncoder*>(adapter->encoder()), nullptr);

  // Pre-encoded units go all the way through.
  testing::RecordingCallback callback;
  testing::UnitSource source;
  adapter->RegisterEncodeCompleteCallback(&callback);
  EXPECT_EQ(adapter->Encode(source.frame(1, 1, true), nullptr), 0);
  EXPECT_EQ(callback.sent.size(), 1u);

  auto software = factory->Create({}, add_encoder_backend(kH264, VideoEncoderBackend::Software));
  auto* guard = dynamic_cast<EncodedFrameGuardEncoder*>(software.get());
  ASSERT_NE(guard, nullptr);
  auto* inner = dynamic_cast<room::SimulcastEncoderAdapter*>(guard->inner());
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(guard->InitEncode(&settings, {}), 0);
  // The name comes from the fake encoder through adapter and guard, which shows the whole chain is
  // connected.
  EXPECT_EQ(guard->GetEncoderInfo().implementation_name, "fake software");

  // "auto" is no pin: guarded as well.
  auto automatic = factory->Create({}, {"H264", {{"packetization-mode", "1"}, {kEncoderBackendParameter, "auto"}}, {}});
  EXPECT_NE(dynamic_cast<EncodedFrameGuardEncoder*>(automatic.get()), nullptr);

  // The pin does not widen the offer: H265 is refused here, although the internal factory reports
  // support for HEVC with the same pin.
  EXPECT_EQ(factory->Create({}, add_encoder_backend({"H265", {}, {}}, VideoEncoderBackend::Preencoded)), nullptr);
  EXPECT_EQ(factory->Create({}, {"VP7", {}, {}}), nullptr);
}

TEST_F(EncoderFactoryTest, InternalChoicesAndTheirLogs) {
  auto factory = make();
  auto& internal = factory->internal();
  {
    LogCapture log;
    // Pass-through wants the exact name VP8. The built-in list does have VP8, but a preencoded pin
    // must not end in an encoder that expects raw frames.
    EXPECT_EQ(internal.Create({}, add_encoder_backend({"vp8", {}, {}}, VideoEncoderBackend::Preencoded)), nullptr);
    EXPECT_EQ(log.count("Pre-encoded pass-through encoder is unavailable for vp8; refusing to fall back to a real "
                        "encoder."),
              1);
  }
  {
    LogCapture log;
    // A hardware pin, by contrast, is a wish: with no such backend the built-in encoder is used
    // and one warning is logged.
    auto encoder = internal.Create({}, add_encoder_backend(kH264, VideoEncoderBackend::Hardware));
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "fake software");
    EXPECT_EQ(log.count("Requested video encoder backend hardware is unavailable for H264; falling back to another "
                        "compatible encoder."),
              1);
  }
  {
    LogCapture log;
    auto encoder = internal.Create({}, add_encoder_backend({"VP8", {}, {}}, VideoEncoderBackend::Preencoded));
    // The internal factory returns the bare encoder; the simulcast adapter is added by the outer
    // one.
    EXPECT_NE(dynamic_cast<PassthroughVideoEncoder*>(encoder.get()), nullptr);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    LogCapture log;
    EXPECT_EQ(internal.Create({}, {"H265", {}, {}}), nullptr);
    EXPECT_EQ(log.count("No VideoEncoder found for H265"), 1);
  }

  const room::CodecSupport yes{true, true};
  // Pass-through answers true for both flags, the built-in encoders for the first alone.
  const room::CodecSupport software{true, false};
  const room::CodecSupport no{false, false};
  EXPECT_EQ(internal.QueryCodecSupport(add_encoder_backend(kH264, VideoEncoderBackend::Preencoded), std::nullopt), yes);
  EXPECT_EQ(
      internal.QueryCodecSupport(add_encoder_backend({"HEVC", {}, {}}, VideoEncoderBackend::Preencoded), std::nullopt),
      yes);
  EXPECT_EQ(internal.QueryCodecSupport(add_encoder_backend(kH264, VideoEncoderBackend::Software), std::nullopt),
            software);
  EXPECT_EQ(internal.QueryCodecSupport({"AV1", {}, {}}, std::string("L1T3")), software);
  EXPECT_EQ(internal.QueryCodecSupport({"AV1", {}, {}}, std::string("L3T3")), no);
  // Without a pin H265 has no encoder; with the preencoded pin, the HEVC query above says yes.
  EXPECT_EQ(internal.QueryCodecSupport({"H265", {}, {}}, std::nullopt), no);
}

// One warning in the process, also across the guards of two factories.
TEST_F(EncoderFactoryTest, GuardDropsPreencodedUnitsWithOneWarning) {
  // The warning is spent once per process, so a test that sent a pre-encoded unit into a guard
  // earlier would leave this count at 0. Running this test twice in one process has the same
  // effect.
  LogCapture log;
  auto factory = make();
  auto other_factory = make();
  auto first = factory->Create({}, kH264);
  auto second = other_factory->Create({}, kH264);
  room::VideoCodecSettings settings;
  settings.codec_type = room::VideoCodecType::H264;
  first->InitEncode(&settings, {});
  second->InitEncode(&settings, {});
  testing::UnitSource source;
  for (auto* e : {first.get(), second.get(), first.get()}) {
    // Dropping returns 0, so the caller sees no error; the encode counter staying at 0 shows that
    // the units went no further than the guard.
    EXPECT_EQ(e->Encode(source.frame(1, 1, true), nullptr), 0);
  }
  EXPECT_EQ(encodes, 0);
  EXPECT_EQ(log.count("Dropping pre-encoded access unit sent to a non pass-through encoder"), 1);

  room::VideoFrame raw;
  raw.buffer = room::I420Buffer::create_black(16, 16);
  EXPECT_EQ(first->Encode(raw, nullptr), 0);
  EXPECT_EQ(encodes, 1);
}

}  // namespace
}  // namespace tovrin::stream_media
