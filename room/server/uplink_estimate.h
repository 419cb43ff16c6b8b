#pragma once

#include <QHash>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>

namespace tovrin::room {

/// What a member's upload really carries, as the server sees its frames arrive: a video frame's
/// 90 kHz send stamp (or, from a sender without one, its capture stamp) against its arrival time
/// gives the delay up to the server up to a fixed offset; its growth past the least one seen
/// lately is a queue filling ahead of a narrower link. Against the capture stamp an encoder that
/// falls behind, as on a busy machine, reads as such a queue too; against the send stamp it does not.
/// Once a second the target moves by it:
///   queue over 100 ms and not 20 ms shorter than at the last cut: min(target, the most bits received
///   in one of the last three seconds)
///   × (1 − queue in seconds / 2) within [0.5, 0.85], so that a long queue also drains; then no
///   further cut until the queue of that time has crossed and a second more has gone;
///   queue under 40 ms: target × 1.08, at most the ceiling;
///   otherwise the target holds.
/// A second without video frames holds the target (a still screen tells nothing), and so does one
/// whose frames came in more than twice as fast as they were captured: a backlog rushing out after
/// an outage, which says nothing of how wide the link is.
class UplinkEstimate {
 public:
  explicit UplinkEstimate(std::int64_t ceiling_bps = kCeilingBps)
      : ceiling_(ceiling_bps), bps_(static_cast<double>(std::min(kStartBps, ceiling_bps))) {}

  /// One media frame of `bytes` arrived; a video frame also gives its track and capture stamp,
  /// and its send stamp when the sender put one on.
  void on_frame(std::int64_t now_ms, std::int64_t bytes, std::optional<std::pair<std::uint32_t, std::uint32_t>> video,
                std::optional<std::uint32_t> sent = std::nullopt);
  /// The target in bits a second; moves at most once a second.
  std::int64_t target(std::int64_t now_ms);
  /// The queue of the last judged second in milliseconds, when there was one to judge.
  std::optional<double> queue_ms() const { return queue_ms_; }

  static constexpr std::int64_t kCeilingBps = 20'000'000;
  /// Before anything is measured: what the stream helper starts at by itself anyway.
  static constexpr std::int64_t kStartBps = 5'000'000;
  static constexpr std::int64_t kFloorBps = 300'000;
  static constexpr std::int64_t kIntervalMs = 1000;
  static constexpr double kSwollenMs = 100;
  static constexpr double kClearMs = 40;
  /// How long the least delay is remembered: a clock that drifts or a stamp that jumps is forgotten.
  static constexpr std::int64_t kLeastWindowMs = 30'000;

 private:
  struct Track {
    std::uint32_t base = 0;       // raw offset of the first frame: later ones are told against it
    bool by_sent = false;         // its delays are told from send stamps
    std::optional<double> least;  // least delay of this interval, in ms against the base
    std::optional<std::pair<std::int64_t, double>> first;  // arrival and delay of its first frame
    std::pair<std::int64_t, double> last{};                // and of its last
    std::deque<std::pair<std::int64_t, double>> history;   // per interval: its end and least delay
    std::int64_t seen_ms = 0;
  };

  std::int64_t ceiling_;
  double bps_;
  std::int64_t bytes_ = 0;
  std::optional<std::int64_t> interval_start_ms_;
  QHash<std::uint32_t, Track> tracks_;
  std::deque<double> received_;  // bits a second of the last judged intervals
  std::optional<double> queue_ms_;
  std::optional<double> decreased_at_queue_ms_;
  std::int64_t next_cut_ms_ = 0;
};

}  // namespace tovrin::room
