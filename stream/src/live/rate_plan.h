#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/media/encode/encode_baseline.h"
#include "stream/media/encode/resolution_step.h"
#include "stream/src/live_messages.h"

namespace tovrin::stream {

/// TOVRIN_NO_ADAPT's value (null when unset): "1" after trimming turns adaptation off.
bool adapt_enabled(const char* no_adapt);

/// The eight totals one tick measures against the previous tick's.
struct RateCounters {
  std::uint64_t frames_taken = 0;
  std::uint64_t units_encoded = 0;
  std::uint64_t timed_encodes = 0;
  std::uint64_t encode_us = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t frames_arrived = 0;
  std::uint64_t delay_us = 0;
};

struct MeasuredRates {
  stream_media::TickRates rates;
  float sent = 0;
  double bits_per_second = 0;
};

/// Rates since `previous` over `seconds` (at least 1 ms); counters that went back count 0.
/// `previous` becomes `now`.
MeasuredRates measure_rates(RateCounters& previous, const RateCounters& now, float seconds);

/// What the stats line reports beside the measured rates.
struct StatsInputs {
  media::VideoCodec codec = media::VideoCodec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t target_kbps = 0;
  std::uint64_t keyframes = 0;
  bool game_audio = false;
  StreamEncoder encoder = StreamEncoder::Auto;
  std::uint32_t encoder_fps = 0;
};
FromLiveStats stats_line(const MeasuredRates& measured, const StatsInputs& inputs);

/// The frame-rate ladder that follows a strained GPU down and comes back up with headroom.
class RatePlan {
 public:
  struct Entry {
    std::uint32_t fps = 0;
    stream_media::ResolutionStep step = stream_media::ResolutionStep::Native;
    bool operator==(const Entry&) const = default;
  };
  struct Change {
    Entry entry;
    std::string sign;  // "delay", "encode", "both" or "none"
  };

  /// `fps` 0 reads as 1. Without `adapt` there is no ladder and nothing ever moves.
  RatePlan(std::uint32_t fps, stream_media::ResolutionStep step, bool adapt);
  /// A new ceiling from a quality change; the encode-time baseline stays.
  void reset(std::uint32_t fps, stream_media::ResolutionStep step);

  /// One tick's judgement. A change comes back for the encoder's new plan (and the warning).
  std::optional<Change> tick(const stream_media::TickRates& rates, std::uint32_t encoder_fps);

  bool adapts() const { return ladder_.has_value(); }
  const std::vector<Entry>& ladder() const { return *ladder_; }
  std::size_t index() const { return index_; }
  std::uint32_t hold() const { return hold_; }
  std::uint32_t headroom_run() const { return headroom_run_; }
  const stream_media::EncodeBaseline& baseline() const { return baseline_; }
  stream_media::EncodeBaseline& baseline() { return baseline_; }

 private:
  void restart(std::uint32_t fps, stream_media::ResolutionStep step);
  static std::string sign_of(const stream_media::TickRates& rates, const std::optional<float>& baseline);

  stream_media::EncodeBaseline baseline_;
  std::optional<std::vector<Entry>> ladder_;
  std::size_t index_ = 0;
  std::uint32_t ticks_ = 0;
  std::uint32_t since_change_ = 3;
  std::uint32_t down_run_ = 0;
  std::uint32_t up_run_ = 0;
  std::uint32_t hold_ = 30;
  bool stepped_up_ = false;
  std::uint32_t stepped_up_at_ = 0;
  std::uint32_t headroom_run_ = 0;
};

}  // namespace tovrin::stream
