#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrin::stream_media {

/// The codec of stream video; the number is its wire byte.
enum class VideoCodec : std::uint8_t { H264 = 0, Av1 = 1 };

inline std::string_view codec_name(VideoCodec codec) {
  return codec == VideoCodec::H264 ? "H.264" : "AV1";
}

inline std::optional<VideoCodec> video_codec_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 0:
      return VideoCodec::H264;
    case 1:
      return VideoCodec::Av1;
    default:
      return std::nullopt;
  }
}

}  // namespace tovrin::stream_media
