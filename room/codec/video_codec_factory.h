#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "room/codec/sdp_video_format.h"
#include "room/codec/video_decoder.h"
#include "room/codec/video_encoder.h"

namespace tovrin::room {

struct CodecSupport {
  bool is_supported = false;
  bool is_power_efficient = false;
  bool operator==(const CodecSupport&) const = default;
};

/// What the room's media engine asks for every encoder it needs. Called on the engine's threads.
class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  virtual std::vector<SdpVideoFormat> GetImplementations() const { return GetSupportedFormats(); }
  /// Supported when some listed format is the same codec (and, with a mode, lists that mode).
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                         const std::optional<std::string>& scalability_mode) const;
  virtual std::unique_ptr<VideoEncoder> Create(const Environment& env, const SdpVideoFormat& format) = 0;
};

/// What the room's media engine asks for the decoder of every received video stream.
class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format, bool reference_scaling) const;
  virtual std::unique_ptr<VideoDecoder> Create(const Environment& env, const SdpVideoFormat& format) = 0;
};

/// The room's own software encoders for raw frames: VP8 and H.264 constrained baseline.
std::unique_ptr<VideoEncoderFactory> make_builtin_video_encoder_factory();

/// The room's own decoders, as the decoder factory's decode mode uses them.
class BuiltinVideoDecoders {
 public:
  enum class H264Support { NotCompiled, Compiled };
  virtual ~BuiltinVideoDecoders() = default;
  virtual H264Support h264_support() const = 0;
  virtual std::unique_ptr<VideoDecoder> create_h264() = 0;
  virtual std::vector<SdpVideoFormat> vp9_formats() const = 0;
  virtual std::vector<SdpVideoFormat> h264_formats() const = 0;
  virtual std::vector<std::string> av1_scalability_modes() const = 0;
  /// VP8, VP9 or AV1; null when the room has none for the codec.
  virtual std::unique_ptr<VideoDecoder> create(VideoCodecType codec) = 0;
};

/// None yet: H.264 not compiled in, no decoders.
std::unique_ptr<BuiltinVideoDecoders> make_builtin_video_decoders();

}  // namespace tovrin::room
