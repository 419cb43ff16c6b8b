#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace tovrin::stream_media {

/// The viewer's automatic presentation delay: the second-highest per-second peak of the last
/// ten seconds plus 20 ms, within 30..500; it rises at once and falls by 10 ms a second.
struct DelayCeiling {
  using Instant = std::chrono::steady_clock::time_point;
  DelayCeiling(double start_ms, Instant now) : ceiling(start_ms), second_start(now), last_update(now) {}

  double ceiling;
  Instant second_start;
  std::optional<double> peak;
  std::vector<double> history;  // oldest first, at most 10
  Instant last_update;
};

void update_delay_ceiling(DelayCeiling& d, double value_ms, DelayCeiling::Instant now);

}  // namespace tovrin::stream_media
