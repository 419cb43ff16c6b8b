#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "stream/media/decode/nv12_picture.h"
#include "stream/media/encode/access_units.h"

namespace tovrin::stream_media {

/// What one unit gave the software decoder: an error, a picture, or neither.
struct SoftDecodeResult {
  std::optional<std::string> error;
  std::optional<Nv12Picture> picture;
};

/// The H.264 decoder on the CPU that takes over when the main one cannot.
class SoftH264Decoder {
 public:
  virtual ~SoftH264Decoder() = default;
  virtual SoftDecodeResult decode(ByteView unit) = 0;
};

/// OpenH264 with the library's defaults, no tracing, its own threading and no error concealment.
base::Result<std::unique_ptr<SoftH264Decoder>> open_openh264_decoder();

}  // namespace tovrin::stream_media
