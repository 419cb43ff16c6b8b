/*
 * Finds programs that play in their own session but are missing from the speaker's mix, by
 * comparing levels feed by feed. feed() picks the speaker's endpoint, checks whether the
 * application itself is quiet, keeps the loudest session per process and puts each through S2,
 * then S1. Hold times and samples carry over between calls, so feeds must come in time order.
 */
#include "app/voice/game_cut_rule.h"

#include <algorithm>
#include <cmath>

namespace tovrin::app {

namespace {

constexpr std::int64_t kHoldMs = 5000;
constexpr double kS1SessionFloorDb = -55.0;
constexpr double kGapDb = 10.0;
constexpr double kFullVolume = 0.9;
constexpr double kS2SessionFloorDb = -80.0;
constexpr double kS2MixCeilingDb = -95.0;
constexpr double kCarriedMarginDb = 6.0;
constexpr double kOwnSilenceDb = -90.0;
constexpr std::int64_t kWindowMs = 60000;
constexpr std::size_t kS2Count = 5;

QString nameOf(const MixerSession& s) {
  return s.name.isEmpty() ? QStringLiteral("pid ") + QString::number(s.pid) : s.name;
}

}  // namespace

// A zero peak gives -120 dB instead of minus infinity. NaN fails every level comparison in feed(),
// so such a session matches neither S1 nor S2.
double levelDb(double x) {
  if (std::isnan(x)) {
    return x;
  }
  return 20.0 * std::log10(std::max(x, 0.000001));
}

std::optional<GameCut> GameCutRule::feed(const MixerSnapshot& snapshot, const std::optional<QString>& speakerId,
                                         std::int64_t atMs, std::optional<bool> speakerMuted) {
  const MixerEndpoint* endpoint = nullptr;
  for (const auto& e : snapshot) {
    if (speakerId && e.id == *speakerId) {
      endpoint = &e;
      break;
    }
  }
  if (!endpoint) {
    // Without the speaker the evidence so far is dropped. watched_ and reported_ stay, so no
    // program is noticed or answered twice.
    tracks_.clear();
    samples_.clear();
    return std::nullopt;
  }
  const bool masterFull = endpoint->masterVolume >= kFullVolume;
  if (!masterFull) {
    tracks_.clear();
  }
  const double mix = levelDb(endpoint->peak);
  const double masterDb = endpoint->masterDb;

  bool ownAny = false;
  bool ownActive = false;
  bool ownAllQuiet = true;
  for (const auto& s : endpoint->sessions) {
    if (s.pid != appPid_) {
      continue;
    }
    ownAny = true;
    ownActive = ownActive || s.state == MixerSessionState::active;
    // NaN fails the comparison and so counts as not quiet.
    ownAllQuiet = ownAllQuiet && levelDb(s.peak) <= kOwnSilenceDb;
  }
  // Also true when the application has no session here; ownSilent below additionally needs an
  // active one.
  const bool ownQuiet = ownAllQuiet;
  const bool ownSilent = ownAny && ownActive && ownAllQuiet;

  std::vector<const MixerSession*> candidates;
  for (const auto& s : endpoint->sessions) {
    if (s.pid == appPid_ || s.pid == 0 || reported_.count(s.pid) || s.state != MixerSessionState::active || s.muted) {
      continue;
    }
    bool replaced = false;
    for (auto& c : candidates) {
      if (c->pid == s.pid) {
        if (s.peak > c->peak) {
          c = &s;
        }
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      candidates.push_back(&s);
    }
  }

  std::optional<GameCut> answer;
  std::set<std::int64_t> seen;
  for (const MixerSession* c : candidates) {
    const double level = levelDb(c->peak);
    // An unknown mute state skips S2 just as a muted speaker does. At a level of -30 dB, a mix of
    // -36 dB or more counts as carried and drops the samples; a mix of -50 dB neither drops nor
    // adds one.
    if (speakerMuted == false && ownQuiet) {
      if (level >= kS2SessionFloorDb && mix >= level - kCarriedMarginDb) {
        samples_.erase(c->pid);
      } else if (ownSilent && c->volume >= kFullVolume && level >= kS2SessionFloorDb && mix <= kS2MixCeilingDb &&
                 mix <= level + masterDb - kGapDb) {
        // The gap is measured after the master: a session at -70 dB under a master of -20 dB needs
        // a mix of -100 dB, not just -95.
        auto& list = samples_[c->pid];
        std::erase_if(list, [atMs](const GameCutSample& x) { return x.atMs < atMs - kWindowMs; });
        list.push_back(GameCutSample{atMs, masterDb, mix, level});
        if (!watched_.count(c->pid)) {
          watched_.insert(c->pid);
          if (notice_) {
            notice_(GameCut{nameOf(*c), level, mix, QStringLiteral("S2"), {}, masterDb});
          }
        }
        // One answer per feed: another program that qualifies keeps its samples and can answer in
        // the next.
        if (!answer && list.size() >= kS2Count) {
          reported_.insert(c->pid);
          answer = GameCut{nameOf(*c), level, mix, QStringLiteral("S2"), list, masterDb};
          samples_.erase(c->pid);
          tracks_.erase(c->pid);
          continue;
        }
      }
    }
    if (masterFull && level >= kS1SessionFloorDb && c->volume >= kFullVolume && mix <= level - kGapDb) {
      seen.insert(c->pid);
      auto track = tracks_.find(c->pid);
      // A changed session volume starts the 5 s again.
      if (track == tracks_.end() || track->second.volume != c->volume) {
        tracks_[c->pid] = Track{atMs, c->volume};
      } else if (!answer && atMs - track->second.atMs >= kHoldMs) {
        reported_.insert(c->pid);
        answer =
            GameCut{nameOf(*c), level, mix, QStringLiteral("S1"), {GameCutSample{atMs, masterDb, mix, level}}, 0.0};
      }
    }
  }
  // One feed outside S1 ends a program's hold.
  std::erase_if(tracks_, [&seen](const auto& t) { return !seen.count(t.first); });
  return answer;
}

}  // namespace tovrin::app
