#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "media/media_types.h"
#include "stream/media/decode/nv12_picture.h"
#include "stream/media/decode/video_codec.h"

namespace tovrin::stream_media {

/// One encoded access unit on its way from the watch session to the decode loop.
struct ReceivedUnit {
  std::chrono::steady_clock::time_point arrival;
  media::SharedBytes bytes;     // shared, not copied, from the room on
  std::uint32_t timestamp = 0;  // 90 kHz
  VideoCodec codec = VideoCodec::H264;
  bool keyframe = false;
};

/// One decoded picture, shared read-only by the decode thread and the window.
struct DecodedFrame {
  Nv12Picture picture;
  std::uint64_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::string to_string(const DecodedFrame& frame);

/// At most one picture between the decoder and the window: a new one replaces one not yet taken.
class LatestFrameSlot {
 public:
  void put(std::shared_ptr<const DecodedFrame> frame);
  std::shared_ptr<const DecodedFrame> take();
  std::shared_ptr<const DecodedFrame> peek() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const DecodedFrame> frame_;
};

struct Decoded {
  VideoCodec codec = VideoCodec::H264;
  bool cpu = false;  // OpenH264 decoded it
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Decoded&) const = default;
};
struct KeyframeNeeded {
  bool operator==(const KeyframeNeeded&) const = default;
};
struct Av1Unavailable {
  bool operator==(const Av1Unavailable&) const = default;
};
using DecodeEvent = std::variant<Decoded, KeyframeNeeded, Av1Unavailable>;

}  // namespace tovrin::stream_media
