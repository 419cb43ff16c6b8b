#pragma once

// What a listener hears, read from a recorder of a sound-server sink's monitor: over a steady
// tone, the gaps and the frames that are off its level.

#include <cstddef>
#include <vector>

#include "bench/support/measures.h"
#include "room/audio/tests/pulse_fixture.h"

namespace tovrin::bench {

/// A steady tone as it came out: the longest run under a tenth of its level's power (-10 dB), and
/// the share of 20 ms frames with a 5 ms stretch under a quarter (-6 dB) or over four times it.
struct Steadiness {
  double longestGapMs = 0;
  double offFramesPct = 0;
  double seconds = 0;
};

/// What `ear` recorded since it was last cleared, read as one steady tone.
inline Steadiness steadinessOf(const room::audio::testing::Recorder& ear) {
  constexpr std::size_t kWindow = 48000 / 200;  // 5 ms
  const std::vector<std::int16_t> samples = ear.last(ear.size());
  std::vector<double> power;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    double sum = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) {
      sum += static_cast<double>(samples[i]) * samples[i];
    }
    power.push_back(sum / kWindow);
  }
  Steadiness out;
  out.seconds = static_cast<double>(power.size()) * 0.005;
  const double level = quantile(power, 0.5);
  if (power.empty() || level <= 0) {
    out.longestGapMs = out.seconds * 1000;
    out.offFramesPct = 100;
    return out;
  }
  std::size_t run = 0;
  std::size_t longest = 0;
  for (const double p : power) {
    run = p < level * 0.1 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  out.longestGapMs = static_cast<double>(longest) * 5.0;
  std::size_t frames = 0;
  std::size_t off = 0;
  for (std::size_t at = 0; at + 4 <= power.size(); at += 4, ++frames) {
    bool bad = false;
    for (std::size_t i = at; i < at + 4; ++i) {
      bad = bad || power[i] < level * 0.25 || power[i] > level * 4;
    }
    off += bad ? 1 : 0;
  }
  out.offFramesPct = frames ? 100.0 * static_cast<double>(off) / static_cast<double>(frames) : 0;
  return out;
}

}  // namespace tovrin::bench
