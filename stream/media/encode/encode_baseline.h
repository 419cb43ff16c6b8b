#pragma once

#include <cstdint>
#include <vector>

namespace tovrin::stream_media {

/// The rates of one rate-plan tick.
struct TickRates {
  float captured = 0;   // frames per second the encoder thread took
  float encoded = 0;    // units per second
  float delay_ms = 0;   // average capture arrival delay
  float encode_ms = 0;  // average encode call
};

/// The encode time of the healthy first seconds of a stream: the median of ten good ticks.
struct EncodeBaseline {
  std::vector<float> samples;
  bool ready = false;
  float baseline_ms = 0;
};

void update_encode_baseline(EncodeBaseline& baseline, const TickRates& rates, std::uint32_t target_fps);

}  // namespace tovrin::stream_media
