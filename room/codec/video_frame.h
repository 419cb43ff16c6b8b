#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "room/codec/video_codec_types.h"
#include "room/codec/video_frame_buffer.h"

namespace tovrin::room {

/// One picture on its way to an encoder or out of a decoder.
struct VideoFrame {
  std::shared_ptr<VideoFrameBuffer> buffer;
  std::uint32_t rtp_timestamp = 0;
  std::int64_t timestamp_us = 0;
  std::int64_t ntp_time_ms = 0;
  VideoRotation rotation = VideoRotation::R0;
  std::optional<ColorSpace> color_space;
};

}  // namespace tovrin::room
