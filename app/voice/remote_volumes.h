#pragma once

// The playback volume of each friend's voice: the user's friend volume, the playback switch,
// the levelled gain and the mix limiter's headroom; and what the level sampler reads from the
// receiver statistics.

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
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

/// Energy totals integrated from "audioLevel" (level² × time) for tracks whose statistics lack
/// them; a track's first sample covers no time.
class LevelTotals {
 public:
  std::optional<AudioTotals> add(const QString& trackId, const std::vector<StatsReport>& stats, std::int64_t nowUs);
  void keepOnly(const std::set<QString>& trackIds);
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::int64_t atUs = 0;
    AudioTotals totals;
  };
  std::map<QString, Entry> entries_;
};

}  // namespace tovrin::app
