/*
 * Gathers encode times from ticks that keep up with the target rate and fixes their median as the
 * baseline; once ready, it stays.
 */
#include "stream/media/encode/encode_baseline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tovrin::stream_media {

namespace {

// IEEE total order of floats, as an integer key.
std::int32_t total_order_key(float f) {
  // Flipping the non-sign bits of negatives puts -2 below -1. NaN gets a place too, where plain <
  // would break std::sort.
  std::int32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

}  // namespace

void update_encode_baseline(EncodeBaseline& baseline, const TickRates& rates, std::uint32_t target_fps) {
  // At 60 fps both rates must reach 48.
  const float thr = static_cast<float>(target_fps) * 0.8f;
  if (!baseline.ready && rates.captured >= thr && rates.encoded >= thr && rates.delay_ms < 4.0f) {
    baseline.samples.push_back(rates.encode_ms);
  }
  if (baseline.samples.size() == 10) {
    std::sort(baseline.samples.begin(), baseline.samples.end(),
              [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    // The upper of the two middle values.
    baseline.baseline_ms = baseline.samples[5];
    baseline.ready = true;
    baseline.samples.clear();
  }
}

}  // namespace tovrin::stream_media
