#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/settings/settings_types.h"

namespace tovrin::app {

double dbToGain(double db);
/// The speech level behind a track's mean level at a playback volume; none without both.
std::optional<double> levelFromStats(double meanLevelDb, double volume);
/// The peak before the playback volume; a peak near full scale may have clipped.
double peakBeforeVolume(double peakDb, double volume);
/// Whether `newer` differs enough from the stored value to be saved.
bool changedFrom(const LevelMemory& newer, const std::optional<LevelMemory>& older);

/// One track's loudness measurement: voice detection over an adaptive noise floor, only the
/// middle of utterances learned, a smoothed level and a slew-limited gain.
class Leveller {
 public:
  explicit Leveller(double gainDb = 0);

  void feed(std::int64_t durationUs, double levelDb);
  void pause(std::int64_t durationUs);
  double gain() const { return gain_; }
  double floor() const { return floor_; }
  bool active() const { return active_; }

 private:
  struct Reading {
    double level;
    std::int64_t durationUs;
  };
  struct Pending {
    std::optional<double> level;
    std::int64_t durationUs;
    std::int64_t dueUs;
  };

  bool detect(std::int64_t d, double x);
  bool steady(double x);
  void learn(std::int64_t d, double x);

  double gain_;
  double floor_ = 0;
  bool active_ = false;
  std::deque<Reading> window_;
  std::optional<double> smoothed_;
  std::int64_t activeRunUs_ = 0;
  std::int64_t learnedUs_ = 0;
  std::int64_t clockUs_ = 0;
  std::deque<Pending> pending_;
};

/// The levels of every friend heard through one transport, sampled every 250 ms.
class FriendLevels {
 public:
  struct TrackLevels {
    std::int64_t user = 0;
    Leveller leveller;
    std::optional<double> lastEnergy;
    std::optional<double> lastDuration;
    std::optional<double> lastVolume;
    int settle = 0;
  };

  /// The volume to apply to the track now, or none when it stays as it is.
  std::optional<double> sample(const QString& trackId, std::int64_t user, std::optional<double> audioLevel,
                               const std::function<double()>& currentVolume, double totalDuration, double totalEnergy);
  void played(const QString& trackId, std::int64_t user, bool fresh, double volume);
  void seed(const std::map<std::int64_t, LevelMemory>& levels);
  void keep(const std::set<QString>& trackIds);
  /// In the order the users first got a gain.
  std::vector<std::pair<std::int64_t, LevelMemory>> memory() const;
  double gainOf(std::int64_t user) const;
  std::optional<double> peakOf(std::int64_t user) const;
  double cappedGain(std::int64_t user, double wantedDb, double volume) const;
  double appliedGainOf(std::int64_t user, double volume) const;
  /// The track's entry, made when missing or when the track now belongs to another user.
  TrackLevels& track(const QString& trackId, std::int64_t user);

 private:
  void setGain(std::int64_t user, double gain);
  void notePeak(std::int64_t user, double peak, double dt);

  std::map<QString, TrackLevels> tracks_;
  std::vector<std::pair<std::int64_t, double>> gains_;
  std::map<std::int64_t, double> peaks_;
};

}  // namespace tovrin::app
