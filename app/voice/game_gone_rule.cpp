/*
 * Decides whether a named game is audible in the speaker's mix again. Each feed must pass a chain
 * of checks: speaker known and unmuted, application active but quiet, game loud enough, mix close
 * to it, no other program that could explain the mix. Feeds that pass are counted in a sliding
 * window; one that fails adds nothing but does not empty it.
 */
#include "app/voice/game_gone_rule.h"

#include <algorithm>

namespace tovrin::app {

namespace {

constexpr double kOwnSilenceDb = -90.0;
constexpr double kGameFloorDb = -80.0;
constexpr double kCarriedMarginDb = 6.0;
constexpr std::int64_t kWindowMs = 60000;
constexpr std::size_t kTimesBefore = 4;

}  // namespace

bool GameGoneRule::feed(const MixerSnapshot& snapshot, const std::optional<QString>& speakerId, std::int64_t atMs,
                        std::optional<bool> speakerMuted) {
  const MixerEndpoint* endpoint = nullptr;
  for (const auto& e : snapshot) {
    if (speakerId && e.id == *speakerId) {
      endpoint = &e;
      break;
    }
  }
  if (!endpoint || speakerMuted != false) {
    return false;
  }
  bool ownActive = false;
  for (const auto& s : endpoint->sessions) {
    if (s.pid != appPid_) {
      continue;
    }
    ownActive = ownActive || s.state == MixerSessionState::active;
    // The negated form makes a NaN level count as not quiet.
    if (!(levelDb(s.peak) <= kOwnSilenceDb)) {
      return false;
    }
  }
  if (!ownActive) {
    return false;
  }
  std::optional<double> game;
  for (const auto& s : endpoint->sessions) {
    if (s.pid == appPid_ || s.state != MixerSessionState::active || s.muted ||
        s.name.compare(game_, Qt::CaseInsensitive) != 0) {
      continue;
    }
    const double level = levelDb(s.peak);
    if (!game || level > *game) {
      game = level;
    }
  }
  const double mix = levelDb(endpoint->peak);
  // With the game at -30 dB the mix must reach -36 dB.
  if (!game || !(*game >= kGameFloorDb) || !(mix >= *game - kCarriedMarginDb)) {
    return false;
  }
  for (const auto& s : endpoint->sessions) {
    if (s.pid == appPid_ || s.state != MixerSessionState::active || s.muted ||
        s.name.compare(game_, Qt::CaseInsensitive) == 0) {
      continue;
    }
    // Another program above -36 dB would then leave open whose sound the mix carries.
    if (levelDb(s.peak) > *game - kCarriedMarginDb) {
      return false;
    }
  }
  std::erase_if(times_, [atMs](std::int64_t t) { return t < atMs - kWindowMs; });
  // Counted before this feed is added: feeds at 0, 1, 2 and 3 s make the one at 4 s true.
  const bool back = times_.size() >= kTimesBefore;
  times_.push_back(atMs);
  return back;
}

}  // namespace tovrin::app
