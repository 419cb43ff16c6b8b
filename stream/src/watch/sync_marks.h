#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "stream/media/decode/decoded_frame.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream {

struct MarkPair {
  std::int64_t audio_after_video_ms = 0;
  std::uint32_t ring_ms = 0;
};

/// Pairs decoded flashes with queued clicks of the sync test pattern and logs how far the sound
/// lags the picture. Shared by the window and the game-sound thread.
class SyncMarks {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SyncMarks(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

  /// The pair made by this event, if any (it has been logged).
  std::optional<MarkPair> video_flash(Clock::time_point time);
  std::optional<MarkPair> audio_click(Clock::time_point time, std::uint32_t ring_ms);

 private:
  void pair(const MarkPair& marks);

  std::shared_ptr<spdlog::logger> log_;
  std::mutex pending_mutex_;
  std::optional<std::pair<Clock::time_point, std::uint32_t>> click_;
  std::optional<Clock::time_point> flash_;
  std::mutex count_mutex_;
  std::uint64_t marks_ = 0;
};

/// A picture as the brightness probe reads it: rows `width` samples apart, each sample one luma
/// byte or four bytes with red, green and blue first.
struct ProbeFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> data;
  bool rgb32 = false;
};

/// The mean brightness of an 8 x 8 grid of points over the picture; points outside the data are
/// left out; 0 for an empty picture or when none is inside.
std::uint8_t probe_brightness(const ProbeFrame& frame);
std::uint8_t probe_brightness(const stream_media::DecodedFrame& frame);

/// Tells a flash from a steady picture: a brightness above 159 after one of 80 or less.
class FlashDetector {
 public:
  bool bright(std::uint8_t brightness);

 private:
  bool lit_ = false;
};

}  // namespace tovrin::stream
