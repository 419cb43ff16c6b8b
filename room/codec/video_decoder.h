#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "room/codec/video_codec_types.h"
#include "room/codec/video_frame.h"

namespace tovrin::room {

struct VideoDecoderSettings {
  VideoCodecType codec_type = VideoCodecType::Generic;
  int number_of_cores = 1;
  int max_width = 0;
  int max_height = 0;
};

/// Where a decoder hands its pictures. Called on the decoder's queue.
class DecodedImageCallback {
 public:
  virtual ~DecodedImageCallback() = default;
  virtual void Decoded(VideoFrame& frame, std::optional<std::int32_t> decode_time_ms,
                       std::optional<std::uint8_t> qp) = 0;
};

/// The room's video decoder interface, in the shape of a WebRTC engine's.
class VideoDecoder {
 public:
  struct DecoderInfo {
    std::string implementation_name = "unknown";
    bool is_hardware_accelerated = false;
  };
  virtual ~VideoDecoder() = default;
  virtual bool Configure(const VideoDecoderSettings& settings) = 0;
  /// The older form with a missing-frames flag; the flag is dropped.
  virtual int Decode(const EncodedImage& image, bool missing_frames, std::int64_t render_time_ms) {
    (void)missing_frames;
    return Decode(image, render_time_ms);
  }
  virtual int Decode(const EncodedImage& image, std::int64_t render_time_ms) = 0;
  virtual int RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
  virtual int Release() = 0;
  virtual DecoderInfo GetDecoderInfo() const { return {}; }
  virtual std::string ImplementationName() const { return "unknown"; }
};

}  // namespace tovrin::room
