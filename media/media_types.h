#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tovrin::media {

/// The stream's video codec. The numbers are what crosses thread and process boundaries.
enum class VideoCodec : std::uint8_t { H264 = 0, Av1 = 1 };

/// "H.264" / "AV1", as texts and log fields show it.
constexpr std::string_view display_name(VideoCodec codec) {
  return codec == VideoCodec::Av1 ? "AV1" : "H.264";
}
/// "h264" / "av1", as the wire spells it.
constexpr std::string_view wire_name(VideoCodec codec) {
  return codec == VideoCodec::Av1 ? "av1" : "h264";
}

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// One encoded access unit. H.264: Annex-B with 4-byte start codes and no delimiters. AV1: OBUs,
/// with the sequence header in every key frame. The timestamp counts 90 kHz ticks, strictly
/// increasing modulo 2^32. The bytes are shared read-only: dropping the last unit frees them.
struct EncodedUnit {
  SharedBytes data;
  std::uint32_t timestamp = 0;
  VideoCodec codec = VideoCodec::H264;
  bool keyframe = false;
};

/// 20 ms of 48 kHz stereo: 960 frames of interleaved float (left, right), nominal range -1..1.
/// `position` is the first frame's index on a 48 kHz counter that wraps at 2^32; blocks that
/// follow each other without a break differ by exactly 960.
struct GameAudioFrame {
  static constexpr std::size_t kFrames = 960;
  static constexpr std::size_t kValues = kFrames * 2;
  std::array<float, kValues> samples{};
  std::uint32_t position = 0;
};

}  // namespace tovrin::media
