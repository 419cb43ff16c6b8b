#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tovrin::stream {

using AacPacket = std::vector<std::uint8_t>;

/// Average rates of the three sound tracks, bytes per second.
constexpr std::uint32_t kMixBytesPerSecond = 24000;
constexpr std::uint32_t kGameBytesPerSecond = 16000;
constexpr std::uint32_t kVoicesBytesPerSecond = 16000;

/// One sound track's AAC-LC encoder (48 kHz stereo, raw frames of 1024 sample frames). Used by one
/// thread at a time (the recorder's).
class AacEncoder {
 public:
  virtual ~AacEncoder() = default;
  /// The AudioSpecificConfig for the track's `esds`.
  virtual std::vector<std::uint8_t> config() const = 0;
  /// Feeds interleaved 16-bit stereo values (any even count) and appends every ready packet.
  virtual base::Result<void> encode(std::span<const std::int16_t> values, std::vector<AacPacket>& packets) = 0;
  /// Flushes what the encoder holds (the tail is padded to a whole frame) and appends it.
  virtual base::Result<void> drain(std::vector<AacPacket>& packets) = 0;
  /// Sample frames of silence the encoder puts before the first input frame: the first packet
  /// decodes to this much priming, so a track that must start in step places it that much earlier.
  virtual std::uint32_t priming_frames() const = 0;
};

/// The encoder is not built into this FFmpeg.
struct AacUnavailable {};

using AacCreate = std::variant<std::unique_ptr<AacEncoder>, AacUnavailable, std::string>;

/// FFmpeg's native `aac` encoder at the given average rate.
AacCreate create_aac_encoder(std::uint32_t bytes_per_second);

/// The recorder session's stateless way to make its encoders, replaceable in tests.
class AacEncoderFactory {
 public:
  virtual ~AacEncoderFactory() = default;
  virtual AacCreate create(std::uint32_t bytes_per_second) const = 0;
};

const AacEncoderFactory& aac_encoder_factory();

}  // namespace tovrin::stream
