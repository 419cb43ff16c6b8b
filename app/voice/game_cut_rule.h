#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "app/platform/audio_default.h"

namespace tovrin::app {

/// One feed in which a program looked cut from the speaker's mix.
struct GameCutSample {
  std::int64_t atMs = 0;
  double masterDb = 0.0;
  double mixDb = 0.0;
  double sessionDb = 0.0;
  bool operator==(const GameCutSample&) const = default;
};

/// A program that plays but does not reach the mix.
struct GameCut {
  QString name;  // or "pid " and its process id
  double sessionDb = 0.0;
  double mixDb = 0.0;
  QString stage;  // "S1" or "S2"
  std::vector<GameCutSample> samples;
  double masterDb = 0.0;  // 0 for "S1"
};

/// 20·log10 of the larger of x and 0.000001; NaN stays NaN.
double levelDb(double x);

/// Compares each program's session level with the speaker's mix, one snapshot a second:
/// S1 (the master at full volume, a loud session, a mix 10 dB under it for 5 s) and S2 (the
/// application silent, five feeds within 60 s of a session the mix does not carry). One rule
/// per run of the health watch.
class GameCutRule {
 public:
  /// Called with an S2 cut without samples when a program first enters test S2.
  using Notice = std::function<void(const GameCut&)>;

  GameCutRule(std::int64_t appPid, Notice notice = {}) : appPid_(appPid), notice_(std::move(notice)) {}
  std::optional<GameCut> feed(const MixerSnapshot& snapshot, const std::optional<QString>& speakerId, std::int64_t atMs,
                              std::optional<bool> speakerMuted);

 private:
  struct Track {
    std::int64_t atMs = 0;
    double volume = 0.0;
  };
  std::int64_t appPid_;
  Notice notice_;
  std::map<std::int64_t, Track> tracks_;
  std::map<std::int64_t, std::vector<GameCutSample>> samples_;
  std::set<std::int64_t> watched_;
  std::set<std::int64_t> reported_;
};

}  // namespace tovrin::app
