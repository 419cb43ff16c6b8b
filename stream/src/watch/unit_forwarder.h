#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "media/media_types.h"
#include "stream/media/decode/decoded_frame.h"

namespace tovrin::stream {

/// The session's receive figures, shared with the window.
struct ReceiveCounters {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> units{0};
  std::atomic<std::uint64_t> after_gap{0};
  std::atomic<std::uint64_t> frame_interval_us{0};
};

/// The median of the last nine 90 kHz timestamp steps (1 tick to 10 s; wraps count forward).
class FrameIntervalMedian {
 public:
  std::optional<std::chrono::microseconds> add(std::uint32_t timestamp);

 private:
  std::optional<std::uint32_t> previous_;
  std::vector<std::uint32_t> ring_;
};

/// How many units may wait for the decoder: about two seconds at 60 frames a second.
inline constexpr std::size_t kUnitQueueCapacity = 120;

enum class UnitCodec { H264, H265, Vp8, Vp9, Av1 };

/// One still-encoded unit as the room client hands it up.
struct EncodedUnit {
  media::SharedBytes payload;  // shared, not copied, on to the decoder
  std::uint32_t timestamp = 0;
  UnitCodec codec = UnitCodec::H264;
  bool keyframe = false;
  bool after_gap = false;  // the room client saw units missing since the last keyframe
};

/// One forwarding task's handling of the screen share's units on their way to the decoder.
/// A unit the full queue refused is a gap of our own: delta units wait for a keyframe, which is
/// asked for at once and then at most once a second, like the room client's gaps.
class UnitForwarder {
 public:
  using Clock = std::chrono::steady_clock;
  UnitForwarder(base::Sender<stream_media::ReceivedUnit> queue, std::shared_ptr<ReceiveCounters> counters,
                std::function<void()> request_keyframe);

  /// False once the decoder's queue has closed: the task ends.
  bool forward(const EncodedUnit& unit, Clock::time_point now);
  std::uint64_t overflowed() const { return overflowed_; }

 private:
  void ask(Clock::time_point now);

  base::Sender<stream_media::ReceivedUnit> queue_;
  std::shared_ptr<ReceiveCounters> counters_;
  std::function<void()> request_keyframe_;
  FrameIntervalMedian interval_;
  std::optional<Clock::time_point> gap_mark_;
  std::optional<Clock::time_point> last_ask_;
  bool overflow_gap_ = false;
  std::uint64_t overflowed_ = 0;
};

}  // namespace tovrin::stream
