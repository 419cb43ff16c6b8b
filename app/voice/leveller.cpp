/*
 * Learns a gain for each friend that moves their speech level towards -18 dB. FriendLevels::sample
 * turns the growth of a track's energy and duration totals into a mean level, takes the playback
 * volume out of it and feeds the track's Leveller, whose gain is then stored for the user.
 * Leveller decides which readings are speech and lets only those change the gain. Gains and peaks
 * are kept by user, not by track, so a new track starts from what was learned before. The stored
 * peak limits the gain when it is applied.
 */
#include "app/voice/leveller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovrin::app {
namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

double db(double x) {
  return x > 0 ? 20.0 * std::log10(x) : kMinusInf;
}

std::int64_t micros(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

bool sameVolume(double a, double b) {
  return a == b || (a > 0 && b > 0 && std::abs(db(a) - db(b)) < 0.1);
}

// Keeps peak, volume and gain together at -1 dB or below: a peak of -3 at volume 1 leaves room for
// 2 dB, so a wanted 6 becomes 2. The limit itself pulls the gain no lower than -15.
double capped(double wanted, double peak, double volume) {
  const double limit = -1.0 - peak - db(volume);
  return wanted <= limit ? wanted : std::max(limit, -15.0);
}

}  // namespace

double dbToGain(double dbValue) {
  return std::pow(10.0, dbValue / 20.0);
}

std::optional<double> levelFromStats(double meanLevelDb, double volume) {
  if (volume > 0 && std::isfinite(meanLevelDb)) {
    return meanLevelDb - db(volume) - 8.0;
  }
  return std::nullopt;
}

double peakBeforeVolume(double peakDb, double volume) {
  const double c = db(volume);
  if (peakDb < -0.5) {
    return peakDb - c;
  }
  // A clipped peak hides how loud the source was, so up to 6 dB more is assumed, though the
  // assumption alone never goes above 0. At volume 2, a peak of -0.2 gives about 0 instead of
  // -6.2.
  return std::max(peakDb - c, std::min(6.0 - c, 0.0));
}

bool changedFrom(const LevelMemory& newer, const std::optional<LevelMemory>& older) {
  if (!older) {
    return true;
  }
  if (std::abs(newer.gainDb - older->gainDb) >= 0.5) {
    return true;
  }
  // A new value without a peak is no reason to save when the gain has hardly moved.
  if (!newer.peakDbfs) {
    return false;
  }
  if (!older->peakDbfs) {
    return true;
  }
  return std::abs(*newer.peakDbfs - *older->peakDbfs) >= 1.0;
}

Leveller::Leveller(double gainDb) : gain_(std::isfinite(gainDb) ? std::clamp(gainDb, -15.0, 15.0) : 0.0) {}

void Leveller::feed(std::int64_t d, double x) {
  if (!std::isfinite(x) || d <= 0) {
    return;
  }
  x = std::max(x, -90.0);
  const bool active = detect(d, x);
  // Tested before this reading is added to the run, so the start of an utterance is not learned.
  // With 250 ms readings the first active one is left out and the second counts.
  const bool eligible = active && activeRunUs_ >= 100000;
  activeRunUs_ = active ? activeRunUs_ + d : 0;
  clockUs_ += d;
  // Each reading waits 500 ms before it may be learned.
  pending_.push_back(Pending{eligible ? std::optional<double>(x) : std::nullopt, d, clockUs_ + 500000});
  while (!pending_.empty() && pending_.front().dueUs <= clockUs_) {
    const Pending p = pending_.front();
    pending_.pop_front();
    // active_ is the state of the newest reading, not of the waiting one. If the voice has stopped
    // by now, the waiting reading belonged to the end of an utterance and is dropped.
    if (p.level && active_) {
      learn(p.durationUs, *p.level);
    }
  }
}

bool Leveller::detect(std::int64_t d, double x) {
  // The floor drops to a quieter reading at once but climbs by at most 2 dB per second, so speech
  // does not pull it up quickly.
  if (x >= floor_) {
    floor_ = std::min(floor_ + 2.0 * static_cast<double>(d) / 1e6, x);
  } else {
    floor_ = x;
  }
  // A level that hardly varies is taken as background noise and becomes the floor immediately,
  // which ends voice detection for it. The window does not hold x yet, so steady gets it
  // separately.
  if (steady(x)) {
    floor_ = std::max(floor_, x);
  }
  window_.push_back(Reading{x, d});
  const double threshold = std::max(floor_ + 9.0, -45.0);
  // Voice starts above the threshold and ends 3 dB below it, so a level near the limit does not
  // flicker. With a floor of -60 it starts above -45 and ends at -48.
  active_ = active_ ? x > threshold - 3.0 : x > threshold;
  return active_;
}

bool Leveller::steady(double x) {
  std::int64_t sum = 0;
  for (const Reading& r : window_) {
    sum += r.durationUs;
  }
  // Drops old readings while the rest still cover 200 ms, and keeps at least two to compare.
  while (window_.size() >= 3 && sum - window_.front().durationUs >= 200000) {
    sum -= window_.front().durationUs;
    window_.pop_front();
  }
  if (sum < 200000 || window_.size() < 2) {
    return false;
  }
  double lo = x;
  double hi = x;
  for (const Reading& r : window_) {
    lo = std::min(lo, r.level);
    hi = std::max(hi, r.level);
  }
  return hi - lo <= 1.5;
}

void Leveller::learn(std::int64_t d, double x) {
  // Weights a reading by its length: 250 ms moves the smoothed level about 46 percent of the way
  // to the new one.
  const double k = std::exp(-static_cast<double>(d) / 400000.0);
  smoothed_ = smoothed_ ? *smoothed_ + (1 - k) * (x - *smoothed_) : x;
  const double target = std::clamp(-18.0 - *smoothed_, -15.0, 15.0);
  // The first 4 seconds of learned speech may move the gain by 8 dB per second, later speech by 2.
  // A 250 ms reading thus changes it by at most 2 dB, then 0.5 dB.
  const double rate = learnedUs_ < 4000000 ? 8.0 : 2.0;
  learnedUs_ += d;
  const double step = rate * static_cast<double>(d) / 1e6;
  gain_ += std::clamp(target - gain_, -step, step);
}

void Leveller::pause(std::int64_t d) {
  if (d <= 0) {
    return;
  }
  active_ = false;
  activeRunUs_ = 0;
  window_.clear();
  // At -54 or lower the threshold is -45, its lowest value, so a voice after the gap is not held
  // back by an old high floor. The smoothed level and the gain survive the pause.
  floor_ = std::min(floor_, -54.0);
  clockUs_ += d;
  while (!pending_.empty() && pending_.front().dueUs <= clockUs_) {
    pending_.pop_front();
  }
}

FriendLevels::TrackLevels& FriendLevels::track(const QString& trackId, std::int64_t user) {
  auto it = tracks_.find(trackId);
  if (it != tracks_.end() && it->second.user == user) {
    return it->second;
  }
  TrackLevels fresh{user, Leveller(gainOf(user)), std::nullopt, std::nullopt, std::nullopt, 0};
  return tracks_.insert_or_assign(trackId, std::move(fresh)).first->second;
}

std::optional<double> FriendLevels::sample(const QString& trackId, std::int64_t user, std::optional<double> audioLevel,
                                           const std::function<double()>& currentVolume, double totalDuration,
                                           double totalEnergy) {
  TrackLevels& t = track(trackId, user);
  const std::optional<double> e0 = t.lastEnergy;
  const std::optional<double> t0 = t.lastDuration;
  const std::optional<double> v0 = t.lastVolume;
  t.lastEnergy = totalEnergy;
  t.lastDuration = totalDuration;
  bool settling = false;
  if (t.settle > 0) {
    --t.settle;
    settling = true;
  }
  // More than half a second between two readings is treated as a gap, not averaged into one level.
  if (t0 && totalDuration - *t0 > 0.5) {
    t.leveller.pause(micros(totalDuration - *t0));
  } else if (!settling && e0 && t0 && v0 && *v0 > 0) {
    const double dt = totalDuration - *t0;
    const double dE = totalEnergy - *e0;
    if (dt > 0 && dE >= 0) {
      const double mean = dE > 0 ? 10.0 * std::log10(dE / dt) : -120.0;
      const double momentary = audioLevel && *audioLevel > 0 ? db(*audioLevel) : -120.0;
      notePeak(user, peakBeforeVolume(std::max(mean, momentary), *v0), dt);
      if (const auto level = levelFromStats(mean, *v0)) {
        t.leveller.feed(micros(dt), *level);
        setGain(user, t.leveller.gain());
      }
    }
  }
  // Asked only after setGain, so a volume that is computed from the stored gain already includes
  // this reading.
  const double v = currentVolume();
  if (v0 && sameVolume(*v0, v)) {
    return std::nullopt;
  }
  t.lastVolume = v;
  // A change under 1 dB is applied without disturbing the measurement. After a larger one, or one
  // from or to zero, the next two samples only move the totals forward, because their energy may
  // mix both volumes.
  if (v0 && *v0 > 0 && v > 0 && std::abs(db(*v0) - db(v)) < 1.0) {
    return v;
  }
  t.settle = 2;
  return v;
}

void FriendLevels::played(const QString& trackId, std::int64_t user, bool fresh, double volume) {
  TrackLevels& t = track(trackId, user);
  // Without old totals the next sample only records new ones, so no difference is taken across the
  // restart.
  if (fresh) {
    t.lastEnergy.reset();
    t.lastDuration.reset();
  }
  if (!t.lastVolume || *t.lastVolume != volume) {
    t.settle = 2;
  }
  t.lastVolume = volume;
}

void FriendLevels::seed(const std::map<std::int64_t, LevelMemory>& levels) {
  for (const auto& [user, memory] : levels) {
    // A gain that already exists wins over the remembered one.
    const bool known = std::any_of(gains_.begin(), gains_.end(), [&](const auto& g) { return g.first == user; });
    if (known) {
      continue;
    }
    setGain(user, std::clamp(memory.gainDb, -15.0, 15.0));
    if (memory.peakDbfs && std::isfinite(*memory.peakDbfs)) {
      peaks_[user] = *memory.peakDbfs;
    }
  }
}

void FriendLevels::keep(const std::set<QString>& trackIds) {
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    it = trackIds.count(it->first) ? std::next(it) : tracks_.erase(it);
  }
}

std::vector<std::pair<std::int64_t, LevelMemory>> FriendLevels::memory() const {
  std::vector<std::pair<std::int64_t, LevelMemory>> out;
  for (const auto& [user, gain] : gains_) {
    out.emplace_back(user, LevelMemory{gain, peakOf(user)});
  }
  return out;
}

double FriendLevels::gainOf(std::int64_t user) const {
  for (const auto& [u, g] : gains_) {
    if (u == user) {
      return g;
    }
  }
  return 0;
}

std::optional<double> FriendLevels::peakOf(std::int64_t user) const {
  auto it = peaks_.find(user);
  if (it == peaks_.end() || !std::isfinite(it->second)) {
    return std::nullopt;
  }
  return it->second;
}

double FriendLevels::cappedGain(std::int64_t user, double wantedDb, double volume) const {
  const std::optional<double> peak = peakOf(user);
  if (peak && volume > 0) {
    return capped(wantedDb, *peak, volume);
  }
  // Without a known peak a boost could clip, so only a cut is let through. appliedGainOf differs
  // here: it returns the learned gain unchanged.
  return std::min(wantedDb, 0.0);
}

double FriendLevels::appliedGainOf(std::int64_t user, double volume) const {
  const double g = gainOf(user);
  const std::optional<double> peak = peakOf(user);
  if (peak && volume > 0) {
    return capped(g, *peak, volume);
  }
  return g;
}

void FriendLevels::setGain(std::int64_t user, double gain) {
  for (auto& [u, g] : gains_) {
    if (u == user) {
      g = gain;
      return;
    }
  }
  gains_.emplace_back(user, gain);
}

void FriendLevels::notePeak(std::int64_t user, double peak, double dt) {
  if (!std::isfinite(peak) || peak <= -120) {
    return;
  }
  auto [it, inserted] = peaks_.try_emplace(user, kMinusInf);
  // A louder peak is taken at once, and an old one fades by 0.5 dB per second: -6 falls to no
  // lower than -11 after 10 seconds. The infinite start value makes the first peak count as it is.
  it->second = std::max(peak, it->second - 0.5 * dt);
}

}  // namespace tovrin::app
