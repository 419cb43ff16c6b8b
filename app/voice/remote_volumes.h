#pragma once

// The playback volume of each friend's voice: the user's friend volume, the playback switch,
// the levelled gain and the mix limiter's headroom; and what the level sampler reads from the
// receiver statistics.

#include <optional>
#include <vector>

#include "app/voice/link_trouble.h"

namespace tovrin::app {

/// Not a number gives 1; else clamped to 0..2.
double clampVolume(double volume);

/// 0 when not playing; else the clamped volume times the gain (1 for an infinite or NaN gain),
/// clamped to 0..10.
double effectiveVolume(bool playing, double gainDb, double volume);

/// The "audioLevel" of the first "inbound-rtp" report that has a numeric one.
std::optional<double> audioLevelOf(const std::vector<StatsReport>& reports);

struct AudioTotals {
  double duration = 0;
  double energy = 0;
};
/// "totalSamplesDuration" and "totalAudioEnergy" of the first "inbound-rtp" report with both.
std::optional<AudioTotals> audioTotals(const std::vector<StatsReport>& reports);

}  // namespace tovrin::app
