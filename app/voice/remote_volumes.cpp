/*
 * Works out how loud each participant's voice plays and sets that on the room's microphone tracks.
 * A changed setting goes through applyAll, which lists the tracks and sends each the result of
 * volumeOf, made from friend volume, playback switch, levelled gain and limiter boost. levelTick
 * reads receiver statistics for friends who were heard, feeds them to FriendLevels and sets the
 * volume that comes back. A pass suspends while it waits for statistics, so levelGeneration_,
 * busy_ and alive_ tell it afterwards whether its room and this object still stand.
 */
#include "app/voice/remote_volumes.h"

#include <algorithm>
#include <cmath>

#include "app/net/error_detail.h"
#include "app/voice/voice_transport.h"

namespace tovrin::app {

namespace {

constexpr std::int64_t kLevelPauseUs = 250000;

std::optional<double> numberOf(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return v.toDouble();
    default:
      return std::nullopt;
  }
}

}  // namespace

double clampVolume(double volume) {
  // Has to come before the clamp: comparisons with NaN are false, so std::clamp would hand it back
  // unchanged.
  if (std::isnan(volume)) {
    return 1.0;
  }
  return std::clamp(volume, 0.0, 2.0);
}

double effectiveVolume(bool playing, double gainDb, double volume) {
  if (!playing) {
    return 0.0;
  }
  const double gain = std::isfinite(gainDb) ? dbToGain(gainDb) : 1.0;
  return std::clamp(clampVolume(volume) * gain, 0.0, 10.0);
}

std::optional<double> audioLevelOf(const std::vector<StatsReport>& reports) {
  for (const StatsReport& r : reports) {
    if (r.type == QLatin1String("inbound-rtp")) {
      if (const auto level = numberOf(r.values.value(QStringLiteral("audioLevel")))) {
        return level;
      }
    }
  }
  return std::nullopt;
}

std::optional<AudioTotals> audioTotals(const std::vector<StatsReport>& reports) {
  for (const StatsReport& r : reports) {
    if (r.type != QLatin1String("inbound-rtp")) {
      continue;
    }
    const auto duration = numberOf(r.values.value(QStringLiteral("totalSamplesDuration")));
    const auto energy = numberOf(r.values.value(QStringLiteral("totalAudioEnergy")));
    if (duration && energy) {
      return AudioTotals{*duration, *energy};
    }
  }
  return std::nullopt;
}

std::optional<AudioTotals> LevelTotals::add(const QString& trackId, const std::vector<StatsReport>& stats,
                                            std::int64_t nowUs) {
  const std::optional<double> level = audioLevelOf(stats);
  if (!level) {
    return std::nullopt;
  }
  const auto it = entries_.find(trackId);
  Entry next{nowUs, {}};
  if (it != entries_.end()) {
    // The new level is taken to have held since the previous sample. A level of 0.5 read 2 s after
    // the last one adds 2 to the duration and 0.5² × 2 = 0.5 to the energy. A track's first sample
    // gives zero totals and just sets the starting time.
    const double dt = static_cast<double>(nowUs - it->second.atUs) / 1e6;
    next.totals.duration = it->second.totals.duration + dt;
    next.totals.energy = it->second.totals.energy + *level * *level * dt;
  }
  entries_[trackId] = next;
  return next.totals;
}

void LevelTotals::keepOnly(const std::set<QString>& trackIds) {
  std::erase_if(entries_, [&](const auto& entry) { return !trackIds.contains(entry.first); });
}

// --- The voice room's volumes ------------------------------------------------------------------

FriendLevels& RemoteVolumes::friendLevels() const {
  // Created on first use; the member is mutable so that const readers such as gainOf and volumeOf
  // can trigger it.
  if (!friendLevels_) {
    friendLevels_ = std::make_unique<FriendLevels>();
  }
  return *friendLevels_;
}

void RemoteVolumes::setVolume(std::int64_t userId, double volume) {
  volumes_[userId] = clampVolume(volume);
  applyAll();
}

void RemoteVolumes::setLevelling(bool on) {
  if (on == levelling_) {
    return;
  }
  levelling_ = on;
  applyAll();
}

void RemoteVolumes::setSenderLevels(std::map<std::int64_t, int> levels) {
  if (levels == senderLevels_) {
    return;
  }
  senderLevels_ = std::move(levels);
  applyAll();
}

void RemoteVolumes::seedLevels(std::map<std::int64_t, LevelMemory> levels) {
  friendLevels().seed(levels);
}

std::map<std::int64_t, LevelMemory> RemoteVolumes::levelMemory() const {
  std::map<std::int64_t, LevelMemory> out;
  for (const auto& [user, memory] : friendLevels().memory()) {
    out[user] = memory;
  }
  return out;
}

void RemoteVolumes::setPlayback(bool on) {
  playback_ = on;
  applyAll();
}

std::optional<int> RemoteVolumes::reportedLevel(std::int64_t user) const {
  const auto it = senderLevels_.find(user);
  return it == senderLevels_.end() ? std::nullopt : std::optional<int>(it->second);
}

void RemoteVolumes::trackSubscribed(const LinkPublication& pub) {
  // The track id is built the same way as in levelTracks, so later passes find the entry made
  // here. The `true` marks the track as fresh, which applyAll never does.
  apply(LevelTrack{pub.identity, userOfIdentity(pub.identity), pub.identity + QLatin1Char('/') + *pub.trackId, pub.sid,
                   *pub.trackId},
        true);
}

void RemoteVolumes::heard(const std::set<std::int64_t>& users) {
  heard_.insert(users.begin(), users.end());
}

void RemoteVolumes::newRoom() {
  // A pass suspended in the earlier room sees a different generation when it resumes and stops,
  // while busy_ no longer blocks a pass for the new one.
  ++levelGeneration_;
  heard_.clear();
}

void RemoteVolumes::roomDropped() {
  ++levelGeneration_;
  heard_.clear();
  totalsFromLevel_.clear();
  friendLevels().keep({});
}

std::optional<double> RemoteVolumes::reportedGainOf(std::int64_t user) const {
  const auto it = senderLevels_.find(user);
  if (it == senderLevels_.end()) {
    return std::nullopt;
  }
  // The gain offsets the reported level, by at most 6 dB either way: a level of -3 gives +3 dB, a
  // level of 9 gives -6 dB.
  return std::clamp(-static_cast<double>(it->second), -6.0, 6.0);
}

double RemoteVolumes::playedGainOf(std::int64_t user) const {
  if (!levelling_) {
    return 0.0;
  }
  const auto v = volumes_.find(user);
  const double volume = clampVolume(v == volumes_.end() ? 1.0 : v->second);
  const std::optional<double> reported = reportedGainOf(user);
  const std::optional<double> boost = in_.boostDb();
  if (!boost) {
    return reported ? friendLevels().cappedGain(user, *reported, volume) : friendLevels().appliedGainOf(user, volume);
  }
  const double g = reported ? *reported : friendLevels().gainOf(user);
  // Volume and gain together may not exceed the boost, since volumeOf takes the boost off again
  // and caps at 1. With a boost of 18 dB and a volume of 2 (about 6 dB), some 12 dB of gain
  // remain.
  const double headroom = volume > 0 ? *boost - 20.0 * std::log10(volume) : std::numeric_limits<double>::infinity();
  return std::min(g, headroom);
}

double RemoteVolumes::volumeOf(const QString& identity) const {
  const std::optional<std::int64_t> user = userOfIdentity(identity);
  double volume = 1.0;
  double gainDb = 0.0;
  if (user) {
    if (const auto it = volumes_.find(*user); it != volumes_.end()) {
      volume = it->second;
    }
    gainDb = playedGainOf(*user);
  }
  double v = effectiveVolume(playback_, gainDb, volume);
  if (const std::optional<double> boost = in_.boostDb()) {
    // The render hook adds the boost back behind its limiter.
    const double lowered = v * dbToGain(-*boost);
    v = std::isnan(lowered) ? lowered : std::min(lowered, 1.0);
  }
  return v;
}

std::vector<RemoteVolumes::LevelTrack> RemoteVolumes::levelTracks(const LinkPtr& room) const {
  std::vector<LevelTrack> out;
  if (!room) {
    return out;
  }
  for (const LinkRemote& remote : room->remotes()) {
    for (const LinkPublication& pub : room->publications(remote.identity)) {
      // Publications without a track are skipped, which makes reading `*pub.trackId` below
      // possible. Participants without a user id stay in the list: they get a plain volume, but
      // levelTick leaves them out.
      if (!pub.audio || pub.source != QLatin1String("microphone") || !pub.hasTrack()) {
        continue;
      }
      out.push_back({remote.identity, userOfIdentity(remote.identity),
                     remote.identity + QLatin1Char('/') + *pub.trackId, pub.sid, *pub.trackId});
    }
  }
  return out;
}

void RemoteVolumes::setTrackVolume(const LinkPtr& room, const LevelTrack& track, double volume) {
  // The task is not awaited, so what it needs is passed as parameters, which the coroutine frame
  // keeps after this call returns. Failures have to be caught inside, as no caller is left to
  // receive them.
  auto task = [](LinkPtr r, QString identity, QString mediaId, double v, Logger log) -> QCoro::Task<void> {
    try {
      auto pending1 = r->setVolume(identity, mediaId, v);
      co_await std::move(pending1);
    } catch (...) {
      log.fine(QStringLiteral("setVolume failed: ") + exceptionTypeName(std::current_exception()));
    }
  };
  task(room, track.identity, track.mediaId, volume, log_);
}

void RemoteVolumes::apply(const LevelTrack& track, bool fresh) {
  const double v = volumeOf(track.identity);
  setTrackVolume(in_.room(), track, v);
  // FriendLevels is told the volume just requested, without waiting for the room to confirm it.
  if (track.user) {
    friendLevels().played(track.trackId, *track.user, fresh, v);
  }
}

void RemoteVolumes::applyAll() {
  for (const LevelTrack& t : levelTracks(in_.room())) {
    apply(t, false);
  }
}

bool RemoteVolumes::samplerMayRun(int generation, const LinkPtr& room) const {
  return generation == levelGeneration_ && in_.maySample(room) && levelling_;
}

QCoro::Task<void> RemoteVolumes::levelTick(std::optional<std::set<std::int64_t>> speakers) {
  LinkPtr room = in_.room();
  const int generation = levelGeneration_;
  // One pass at a time per generation: a tick that comes while the previous pass still waits for
  // statistics is dropped, not queued.
  if (busy_ == generation || !levelling_ || !in_.maySample(room)) {
    co_return;
  }
  std::vector<LevelTrack> tracks;
  for (LevelTrack& t : levelTracks(room)) {
    if (t.user) {
      tracks.push_back(std::move(t));
    }
  }
  std::set<QString> ids;
  for (const LevelTrack& t : tracks) {
    ids.insert(t.trackId);
  }
  // Forgets tracks that have left the room before any sampling, so their entries don't pile up.
  friendLevels().keep(ids);
  totalsFromLevel_.keepOnly(ids);

  std::vector<LevelTrack> sampled;
  for (const LevelTrack& t : tracks) {
    // Erasing uses up the mark, so someone who spoke briefly between two ticks is still sampled
    // once after falling silent.
    bool heard = heard_.erase(*t.user) > 0;
    if (speakers && speakers->contains(*t.user)) {
      heard = true;
      heard_.insert(*t.user);  // still speaking: heard at the next tick too
    }
    if (heard && volumeOf(t.identity) > 0) {
      sampled.push_back(t);
    } else {
      // Tracks that were silent or play at zero are not measured. Their last totals are dropped,
      // so the next reading is not compared with one from before the gap, and the leveller is
      // paused instead.
      FriendLevels::TrackLevels& entry = friendLevels().track(t.trackId, *t.user);
      entry.lastEnergy.reset();
      entry.lastDuration.reset();
      entry.leveller.pause(kLevelPauseUs);
    }
  }
  if (sampled.empty()) {
    co_return;
  }
  // Set only after the early returns above, which therefore have nothing to undo.
  busy_ = generation;
  // Held in the coroutine frame, so it can be asked after a suspension even when the object itself
  // is gone.
  std::weak_ptr<int> alive = alive_;
  for (const LevelTrack& t : sampled) {
    if (!samplerMayRun(generation, room)) {
      break;
    }
    try {
      auto pending2 = room->receiverStats(t.identity, t.trackSid);
      const std::optional<std::vector<StatsReport>> stats = co_await std::move(pending2);
      // Must stay the first step after the await: samplerMayRun and everything below read members,
      // which no longer exist once this has expired.
      if (alive.expired()) {
        co_return;
      }
      if (!samplerMayRun(generation, room)) {
        break;
      }
      if (!stats) {
        continue;
      }
      std::optional<AudioTotals> totals = audioTotals(*stats);
      if (!totals) {
        // Fallback for statistics without totals; the monotonic clock keeps a change of the system
        // time out of the integrated duration.
        totals = totalsFromLevel_.add(t.trackId, *stats, in_.clock->monotonic_ms() * 1000);
      }
      if (!totals) {
        continue;
      }
      const QString identity = t.identity;
      // Passed as a function so that FriendLevels can ask for the volume when it needs it, with
      // the settings of that moment.
      const std::function<double()> current = [this, identity] { return volumeOf(identity); };
      const std::optional<double> volume =
          friendLevels().sample(t.trackId, *t.user, audioLevelOf(*stats), current, totals->duration, totals->energy);
      if (volume) {
        setTrackVolume(room, t, *volume);
      }
    } catch (...) {
      // A failed request also resumes here after a suspension, so the same check comes before the
      // logger is used. One failing track does not end the pass.
      if (alive.expired()) {
        co_return;
      }
      log_.fine(QStringLiteral("level sample failed: ") + exceptionTypeName(std::current_exception()));
    }
  }
  // A pass from an older room must not clear the mark that a newer pass has set for its own
  // generation.
  if (!alive.expired() && busy_ == generation) {
    busy_.reset();
  }
}

}  // namespace tovrin::app
