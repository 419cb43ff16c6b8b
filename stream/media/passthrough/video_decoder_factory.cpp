/*
 * Gives the room's media engine its video decoders: pass-through ones that leave access units
 * undecoded, or the built-in ones for VP8, VP9, AV1 and, where it works, H264. The constructor
 * settles both choices: a non-null passthrough_ takes over listing, queries and creation, and
 * h264_usable_ decides whether H264 is listed and created. MediaGlue remembers the mode, builds
 * factories from it, and registers a callback with which the engine can build its own.
 */
#include "stream/media/passthrough/video_decoder_factory.h"

#include "room/codec/media_engine.h"

#include <spdlog/spdlog.h>

namespace tovrin::stream_media {

VideoDecoderFactory::VideoDecoderFactory(VideoDecodeMode mode, std::unique_ptr<room::BuiltinVideoDecoders> builtin)
    : builtin_(std::move(builtin)) {
  if (mode == VideoDecodeMode::Passthrough) {
    passthrough_ = std::make_unique<PassthroughVideoDecoderFactory>();
    spdlog::info("Video decoding disabled: received access units are passed through undecoded");
    return;
  }
  // Three gates in order: compiled in, creatable, configurable. A decoder object can exist and
  // still fail to configure, so a probe is configured here and then discarded, and h264_usable_
  // turns true only past the last gate.
  if (builtin_->h264_support() == room::BuiltinVideoDecoders::H264Support::NotCompiled) {
    spdlog::warn("Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)");
  } else if (auto probe = builtin_->create_h264(); !probe) {
    spdlog::warn("H264Decoder::Create() returned null");
  } else if (room::VideoDecoderSettings settings{room::VideoCodecType::H264, 1, 0, 0}; !probe->Configure(settings)) {
    spdlog::warn("Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec");
  } else {
    h264_usable_ = true;
  }
  if (!h264_usable_) {
    spdlog::warn("Internal H264 decoder is unavailable, not advertising its formats");
  }
}

std::vector<room::SdpVideoFormat> VideoDecoderFactory::GetSupportedFormats() const {
  if (passthrough_) {
    return passthrough_->GetSupportedFormats();
  }
  std::vector<room::SdpVideoFormat> out{{"VP8", {}, {}}};
  const auto vp9 = builtin_->vp9_formats();
  out.insert(out.end(), vp9.begin(), vp9.end());
  if (h264_usable_) {
    const auto h264 = builtin_->h264_formats();
    out.insert(out.end(), h264.begin(), h264.end());
  }
  out.push_back({"AV1", {{"profile", "0"}}, builtin_->av1_scalability_modes()});
  return out;
}

room::CodecSupport VideoDecoderFactory::QueryCodecSupport(const room::SdpVideoFormat& format,
                                                          bool reference_scaling) const {
  if (passthrough_) {
    return passthrough_->QueryCodecSupport(format, reference_scaling);
  }
  // Reference scaling is answered for VP9 and AV1 only; VP8 or H264 asked with it is unsupported
  // even though the plain format is listed.
  if (reference_scaling && !room::equals_ignoring_case(format.name, "VP9") &&
      !room::equals_ignoring_case(format.name, "AV1")) {
    return {};
  }
  for (const auto& f : GetSupportedFormats()) {
    if (room::is_same_codec(f, format)) {
      return {true, false};
    }
  }
  return {};
}

std::unique_ptr<room::VideoDecoder> VideoDecoderFactory::Create(const room::Environment& env,
                                                                const room::SdpVideoFormat& format) {
  if (passthrough_) {
    auto decoder = passthrough_->Create(env, format);
    // There is no fall-through to the built-in decoders, because that would decode in the mode
    // that promises not to. A null result is logged and handed back.
    if (!decoder) {
      spdlog::error("Pass-through decoding is enabled but {} is not supported; no decoder", format.name);
    }
    return decoder;
  }
  using room::equals_ignoring_case;
  if (equals_ignoring_case(format.name, "VP8")) {
    return builtin_->create(room::VideoCodecType::VP8);
  }
  if (equals_ignoring_case(format.name, "VP9")) {
    return builtin_->create(room::VideoCodecType::VP9);
  }
  if (equals_ignoring_case(format.name, "AV1")) {
    return builtin_->create(room::VideoCodecType::AV1);
  }
  // With h264_usable_ false the request drops to the error below, in step with
  // GetSupportedFormats, which then leaves H264 out.
  if (equals_ignoring_case(format.name, "H264") && h264_usable_) {
    return builtin_->create_h264();
  }
  spdlog::error("No VideoDecoder found for {}", format.name);
  return nullptr;
}

bool MediaGlue::set_video_decode_mode(VideoDecodeMode mode) {
  mode_ = mode;
  // The lambda copies the mode, so it needs neither this object's lifetime nor its later mode_
  // value.
  return room::set_video_decoder_factory(
      [mode] { return std::make_unique<VideoDecoderFactory>(mode, room::make_builtin_video_decoders()); });
}

std::unique_ptr<VideoEncoderFactory> MediaGlue::make_encoder_factory(
    const std::optional<std::string>& preferred_hw_encoder) const {
  return std::make_unique<VideoEncoderFactory>(room::make_builtin_video_encoder_factory(), preferred_hw_encoder);
}

std::unique_ptr<VideoDecoderFactory> MediaGlue::make_decoder_factory() const {
  return std::make_unique<VideoDecoderFactory>(mode_, room::make_builtin_video_decoders());
}

}  // namespace tovrin::stream_media
