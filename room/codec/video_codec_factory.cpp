/*
 * Lists the codecs this build can encode, makes their encoders, and answers support queries from
 * such lists. Both QueryCodecSupport defaults walk the derived factory's GetSupportedFormats, so a
 * format added there shows up in queries at once, while Create needs its own branch for it. The
 * concrete classes stay local and are reached through the make functions at the end.
 */
#include "room/codec/video_codec_factory.h"

#include <algorithm>

#include "room/codec/h264_codec.h"
#include "room/codec/vp8_codec.h"

namespace tovrin::room {
namespace {

// The software encoders this build has: VP8 (libvpx) and H.264 constrained baseline (OpenH264).
class BuiltinEncoders final : public VideoEncoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override {
    return {{"VP8", {}, {"L1T1"}},
            {"H264",
             {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}},
             {"L1T1"}}};
  }
  // Matches on the name alone, in either letter case, and does not look at the parameters. The
  // encoder returned still needs InitEncode before it can encode.
  std::unique_ptr<VideoEncoder> Create(const Environment&, const SdpVideoFormat& format) override {
    if (equals_ignoring_case(format.name, "VP8")) {
      return std::make_unique<Vp8Encoder>();
    }
    if (equals_ignoring_case(format.name, "H264")) {
      return std::make_unique<OpenH264Encoder>();
    }
    return nullptr;
  }
};

class NoDecoders final : public BuiltinVideoDecoders {
 public:
  H264Support h264_support() const override { return H264Support::NotCompiled; }
  std::unique_ptr<VideoDecoder> create_h264() override { return nullptr; }
  std::vector<SdpVideoFormat> vp9_formats() const override { return {{"VP9", {{"profile-id", "0"}}, {}}}; }
  std::vector<SdpVideoFormat> h264_formats() const override { return {}; }
  std::vector<std::string> av1_scalability_modes() const override { return {"L1T1"}; }
  // Null for every codec, so a format or mode listed above does not promise a decoder and the
  // result has to be checked.
  std::unique_ptr<VideoDecoder> create(VideoCodecType) override { return nullptr; }
};

}  // namespace

CodecSupport VideoEncoderFactory::QueryCodecSupport(const SdpVideoFormat& format,
                                                    const std::optional<std::string>& scalability_mode) const {
  for (const auto& f : GetSupportedFormats()) {
    if (!is_same_codec(f, format)) {
      continue;
    }
    // Without a mode, the codec match is enough. With one, "L1T1" passes for the built-in VP8
    // entry and "L3T3" does not; the loop then goes on, as a later entry of the same codec may
    // list it.
    if (!scalability_mode || std::find(f.scalability_modes.begin(), f.scalability_modes.end(), *scalability_mode) !=
                                 f.scalability_modes.end()) {
      return {true, false};
    }
  }
  return {};
}

CodecSupport VideoDecoderFactory::QueryCodecSupport(const SdpVideoFormat& format, bool reference_scaling) const {
  (void)reference_scaling;
  for (const auto& f : GetSupportedFormats()) {
    if (is_same_codec(f, format)) {
      return {true, false};
    }
  }
  return {};
}

std::unique_ptr<VideoEncoderFactory> make_builtin_video_encoder_factory() {
  return std::make_unique<BuiltinEncoders>();
}

std::unique_ptr<BuiltinVideoDecoders> make_builtin_video_decoders() {
  return std::make_unique<NoDecoders>();
}

}  // namespace tovrin::room
