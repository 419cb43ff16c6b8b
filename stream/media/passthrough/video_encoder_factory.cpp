/*
 * Chooses a video encoder for a format, which may pin a backend by name in its
 * kEncoderBackendParameter parameter. The outer factory checks that the codec is listed and wraps
 * InternalFactory in a simulcast adapter, which is given InternalFactory as its source of
 * encoders. InternalFactory reads the pin, strips it before comparing formats, and looks through
 * backends_ and then the built-in factory. A pin is a preference that may fall back to another
 * encoder, except for the pre-encoded one, where creation ends in null instead.
 */
#include "stream/media/passthrough/video_encoder_factory.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "room/codec/simulcast_encoder_adapter.h"
#include "stream/media/passthrough/encoded_frame_guard_encoder.h"
#include "stream/media/passthrough/passthrough_video_encoder.h"

namespace tovrin::stream_media {
namespace {

// Relies on the enum's order: Hardware (2) through VideoToolbox (5) count as hardware. A new
// hardware kind has to be numbered inside that range to be found by a "hardware" pin.
bool is_hardware_kind(VideoEncoderBackend kind) {
  return kind >= VideoEncoderBackend::Hardware && kind <= VideoEncoderBackend::VideoToolbox;
}

bool is_h265_name(const std::string& name) {
  return room::equals_ignoring_case(name, "H265") || room::equals_ignoring_case(name, "HEVC");
}

}  // namespace

const char* backend_name(VideoEncoderBackend backend) {
  switch (backend) {
    case VideoEncoderBackend::Auto:
      return "auto";
    case VideoEncoderBackend::Software:
      return "software";
    case VideoEncoderBackend::Hardware:
      return "hardware";
    case VideoEncoderBackend::Nvenc:
      return "nvenc";
    case VideoEncoderBackend::Vaapi:
      return "vaapi";
    case VideoEncoderBackend::VideoToolbox:
      return "videotoolbox";
    case VideoEncoderBackend::Preencoded:
      return "preencoded";
  }
  // Reached only by a value outside the enum, for example one cast from an integer.
  return "auto";
}

std::optional<VideoEncoderBackend> parse_encoder_backend(const room::SdpVideoFormat& format) {
  auto it = format.parameters.find(kEncoderBackendParameter);
  if (it == format.parameters.end()) {
    return std::nullopt;
  }
  // Starts at 1 so that "auto" (0) reads as no pin, and ends at 6, Preencoded; a kind added after
  // it needs a higher bound. The comparison is exact: "nvenc" matches at k = 3, while "NVENC"
  // gives none.
  for (int k = 1; k <= 6; ++k) {
    const auto kind = static_cast<VideoEncoderBackend>(k);
    if (it->second == backend_name(kind)) {
      return kind;
    }
  }
  return std::nullopt;
}

room::SdpVideoFormat strip_encoder_backend(const room::SdpVideoFormat& format) {
  auto out = format;
  out.parameters.erase(kEncoderBackendParameter);
  return out;
}

room::SdpVideoFormat add_encoder_backend(const room::SdpVideoFormat& format, VideoEncoderBackend backend) {
  auto out = format;
  // Assignment replaces a pin that is already there, so a format carries at most one.
  out.parameters[kEncoderBackendParameter] = backend_name(backend);
  return out;
}

bool same_codec_name(const std::string& a, const std::string& b) {
  return room::equals_ignoring_case(a, b) || (is_h265_name(a) && is_h265_name(b));
}

VideoEncoderFactory::InternalFactory::InternalFactory(std::unique_ptr<room::VideoEncoderFactory> builtin,
                                                      const std::optional<std::string>& preferred_hw_encoder)
    : builtin_(std::move(builtin)) {
  // Registered before the early return below, so pass-through is there whether or not a hardware
  // encoder was preferred.
  register_backend(VideoEncoderBackend::Preencoded, std::make_unique<PassthroughVideoEncoderFactory>());
  if (!preferred_hw_encoder) {
    return;
  }
  if (*preferred_hw_encoder == "nvenc") {
    spdlog::warn(
        "LIVEKIT_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; falling back to other "
        "encoders.");
  } else if (*preferred_hw_encoder == "vaapi") {
    spdlog::warn(
        "LIVEKIT_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; falling back to other "
        "encoders.");
  } else {
    spdlog::warn("Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"{}\"; expected \"nvenc\" or \"vaapi\".",
                 *preferred_hw_encoder);
  }
}

void VideoEncoderFactory::InternalFactory::register_backend(VideoEncoderBackend kind,
                                                            std::unique_ptr<room::VideoEncoderFactory> factory) {
  // Registration order is search order: the lookups walk backends_ from the front and take the
  // first backend that fits.
  backends_.push_back({kind, std::move(factory)});
}

// A Hardware pin is met by any kind from 2 to 5, a specific pin only by its own kind. So
// "hardware" accepts an Nvenc backend, but "nvenc" does not accept one registered as Hardware.
bool VideoEncoderFactory::InternalFactory::serves(const Backend& b, VideoEncoderBackend wanted) const {
  return b.kind == wanted || (wanted == VideoEncoderBackend::Hardware && is_hardware_kind(b.kind));
}

// Pass-through does not encode, so the codec name is enough and the format's other parameters are
// ignored; H265 also matches HEVC. A real encoder has to agree under is_same_codec.
bool VideoEncoderFactory::InternalFactory::matches(const Backend& b, const room::SdpVideoFormat& listed,
                                                   const room::SdpVideoFormat& plain) {
  return b.kind == VideoEncoderBackend::Preencoded ? same_codec_name(listed.name, plain.name)
                                                   : room::is_same_codec(listed, plain);
}

// Skipping Preencoded keeps an unpinned format from ever landing on pass-through. The result
// points into backends_, so a later register_backend, which may reallocate the vector, can leave
// it dangling; use it at once.
const VideoEncoderFactory::InternalFactory::Backend* VideoEncoderFactory::InternalFactory::real_backend_for(
    const room::SdpVideoFormat& plain) const {
  for (const auto& b : backends_) {
    if (b.kind == VideoEncoderBackend::Preencoded) {
      continue;
    }
    for (const auto& f : b.factory->GetSupportedFormats()) {
      if (room::is_same_codec(f, plain)) {
        return &b;
      }
    }
  }
  return nullptr;
}

std::vector<room::SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetSupportedFormats() const {
  auto out = builtin_->GetSupportedFormats();
  for (const auto& b : backends_) {
    if (b.kind != VideoEncoderBackend::Preencoded) {
      const auto formats = b.factory->GetSupportedFormats();
      out.insert(out.end(), formats.begin(), formats.end());
    }
  }
  // A copy taken before pass-through formats are added, so that they are checked against real
  // encoders only and cannot vouch for one another. A pass-through codec that no real encoder
  // names stays unlisted.
  const auto real = out;
  for (const auto& b : backends_) {
    if (b.kind != VideoEncoderBackend::Preencoded) {
      continue;
    }
    for (const auto& f : b.factory->GetSupportedFormats()) {
      const bool named =
          std::any_of(real.begin(), real.end(), [&](const auto& r) { return same_codec_name(r.name, f.name); });
      if (named) {
        out.push_back(f);
      }
    }
  }
  return out;
}

std::vector<room::SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetImplementations() const {
  std::vector<room::SdpVideoFormat> out;
  for (const auto& b : backends_) {
    if (b.kind == VideoEncoderBackend::Preencoded) {
      continue;
    }
    for (const auto& f : b.factory->GetImplementations()) {
      out.push_back(add_encoder_backend(f, b.kind));
      // One H264 format from an Nvenc backend yields two entries, pinned "nvenc" and "hardware". A
      // backend registered as Hardware already got the generic name from the line above, so it is
      // left out here to avoid a duplicate.
      if (b.kind == VideoEncoderBackend::Nvenc || b.kind == VideoEncoderBackend::Vaapi ||
          b.kind == VideoEncoderBackend::VideoToolbox) {
        out.push_back(add_encoder_backend(f, VideoEncoderBackend::Hardware));
      }
    }
  }
  for (const auto& f : builtin_->GetSupportedFormats()) {
    out.push_back(add_encoder_backend(f, VideoEncoderBackend::Software));
  }
  return out;
}

room::CodecSupport VideoEncoderFactory::InternalFactory::QueryCodecSupport(
    const room::SdpVideoFormat& format, const std::optional<std::string>& scalability_mode) const {
  const auto backend = parse_encoder_backend(format);
  const auto plain = strip_encoder_backend(format);
  // Matching uses the stripped format, since the pin selects a backend and says nothing about the
  // codec.
  const auto builtin_match = room::closest_format(plain, builtin_->GetSupportedFormats());
  if (backend == VideoEncoderBackend::Software) {
    if (builtin_match) {
      const auto answer = builtin_->QueryCodecSupport(*builtin_match, scalability_mode);
      if (answer.is_supported) {
        return answer;
      }
    }
  } else if (backend) {
    // For a pinned backend, having the format in its list is enough for a yes; the backend's own
    // QueryCodecSupport is not called.
    for (const auto& b : backends_) {
      if (!serves(b, *backend)) {
        continue;
      }
      for (const auto& f : b.factory->GetSupportedFormats()) {
        if (matches(b, f, plain)) {
          return {true, true};
        }
      }
    }
  }
  room::CodecSupport answer;
  if (builtin_match) {
    answer = builtin_->QueryCodecSupport(*builtin_match, scalability_mode);
  }
  // The built-in factory's answer has priority here, and a registered backend only turns a no into
  // a yes.
  if (!answer.is_supported && real_backend_for(plain) != nullptr) {
    return {true, true};
  }
  return answer;
}

std::unique_ptr<room::VideoEncoder> VideoEncoderFactory::InternalFactory::Create(const room::Environment& env,
                                                                                 const room::SdpVideoFormat& format) {
  const auto backend = parse_encoder_backend(format);
  const auto plain = strip_encoder_backend(format);
  const auto& codec = plain.name;
  if (backend == VideoEncoderBackend::Software) {
    if (const auto match = room::closest_format(plain, builtin_->GetSupportedFormats())) {
      if (auto encoder = builtin_->Create(env, *match)) {
        return encoder;
      }
    }
  } else if (backend) {
    for (const auto& b : backends_) {
      if (!serves(b, *backend)) {
        continue;
      }
      for (const auto& f : b.factory->GetSupportedFormats()) {
        if (!matches(b, f, plain)) {
          continue;
        }
        // A null from one backend is not final: the search goes on with its remaining formats and
        // then with the next backend that serves the pin.
        if (auto encoder = b.factory->Create(env, plain)) {
          return encoder;
        }
      }
    }
    // Pre-encoded input is already a bitstream, which a real encoder cannot take as pictures, so
    // this pin must not reach the fallback below.
    if (backend == VideoEncoderBackend::Preencoded) {
      spdlog::error("Pre-encoded pass-through encoder is unavailable for {}; refusing to fall back to a real encoder.",
                    codec);
      return nullptr;
    }
  }
  // Any other pin that got this far was not met. It is dropped with a warning, and the request
  // continues as if unpinned.
  if (backend) {
    spdlog::warn(
        "Requested video encoder backend {} is unavailable for {}; falling back to another compatible encoder.",
        backend_name(*backend), codec);
  }
  // Without a pin, registered backends come before the built-in factory, the reverse of the order
  // in QueryCodecSupport.
  if (const auto* b = real_backend_for(plain)) {
    return b->factory->Create(env, plain);
  }
  if (const auto match = room::closest_format(plain, builtin_->GetSupportedFormats())) {
    return builtin_->Create(env, *match);
  }
  spdlog::error("No VideoEncoder found for {}", codec);
  return nullptr;
}

VideoEncoderFactory::VideoEncoderFactory(std::unique_ptr<room::VideoEncoderFactory> builtin,
                                         const std::optional<std::string>& preferred_hw_encoder)
    : internal_(std::move(builtin), preferred_hw_encoder) {}

std::unique_ptr<room::VideoEncoder> VideoEncoderFactory::Create(const room::Environment& env,
                                                                const room::SdpVideoFormat& format) {
  const auto supported = internal_.GetSupportedFormats();
  const bool known =
      std::any_of(supported.begin(), supported.end(), [&](const auto& f) { return room::is_same_codec(f, format); });
  if (!known) {
    return nullptr;
  }
  // The adapter receives a bare pointer to internal_, so this factory has to outlive the encoders
  // it returns. The format goes in with its pin still attached, because InternalFactory::Create
  // reads it from there.
  auto adapter = std::make_unique<room::SimulcastEncoderAdapter>(env, &internal_, nullptr, format);
  // Pass-through is returned without the guard, which is meant for real encoders: they get it
  // whether they were pinned or chosen by fallback.
  if (parse_encoder_backend(format) == VideoEncoderBackend::Preencoded) {
    return adapter;
  }
  return std::make_unique<EncodedFrameGuardEncoder>(std::move(adapter));
}

}  // namespace tovrin::stream_media
