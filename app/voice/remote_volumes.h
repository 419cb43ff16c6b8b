#pragma once

// The playback volume of each friend's voice: the user's friend volume, the playback switch,
// the levelled gain and the mix limiter's headroom; and what the level sampler reads from the
// receiver statistics.

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/diag/logger.h"
#include "app/voice/leveller.h"
#include "app/voice/link_trouble.h"
#include "app/voice/voice_room_link.h"
#include "base/clock.h"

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

/// What the friends' volumes read of the voice room; every function is read at the time of use.
struct RemoteVolumesInputs {
  const base::Clock* clock = nullptr;
  /// The voice room of the moment; null when there is none.
  std::function<std::shared_ptr<VoiceRoomLink>()> room;
  /// Whether the level sampler may go on in that room (it is up and not reconnecting).
  std::function<bool(const std::shared_ptr<VoiceRoomLink>&)> maySample;
  /// The mix limiter's make-up gain while it is on.
  std::function<std::optional<double>()> boostDb;
};

/// The friends' voices at their volumes in the voice room, and the level sampler that levels
/// them. The user's settings survive rooms. Event-loop thread.
class RemoteVolumes {
 public:
  explicit RemoteVolumes(RemoteVolumesInputs inputs) : in_(std::move(inputs)) {}
  ~RemoteVolumes() { alive_.reset(); }
  RemoteVolumes(const RemoteVolumes&) = delete;
  RemoteVolumes& operator=(const RemoteVolumes&) = delete;

  void setVolume(std::int64_t userId, double volume);
  void setLevelling(bool on);
  void setSenderLevels(std::map<std::int64_t, int> levels);
  void setPlayback(bool on);
  void seedLevels(std::map<std::int64_t, LevelMemory> levels);
  std::map<std::int64_t, LevelMemory> levelMemory() const;
  bool levelling() const { return levelling_; }
  /// The level the friend's client reported, if any.
  std::optional<int> reportedLevel(std::int64_t user) const;
  /// The levelled gain of the friend's voice.
  double gainOf(std::int64_t user) const { return friendLevels().gainOf(user); }
  /// The volume to play that participant's voice at now.
  double volumeOf(const QString& identity) const;

  /// Sets every friend's voice to its volume again.
  void applyAll();
  /// A friend's microphone was subscribed: it plays at its volume from the start.
  void trackSubscribed(const LinkPublication& pub);
  /// Those the room said were speaking count as heard at the next level tick.
  void heard(const std::set<std::int64_t>& users);
  /// A room starts: samples still under way for the one before are dropped.
  void newRoom();
  /// The room is gone, and what the sampler kept of its tracks.
  void roomDropped();
  /// One pass of the level sampler; `speakers` are those speaking now.
  QCoro::Task<void> levelTick(std::optional<std::set<std::int64_t>> speakers);

 private:
  using LinkPtr = std::shared_ptr<VoiceRoomLink>;
  struct LevelTrack {
    QString identity;
    std::optional<std::int64_t> user;
    QString trackId;  // identity + "/" + the media track's id
    QString trackSid;
    QString mediaId;
  };

  FriendLevels& friendLevels() const;
  std::vector<LevelTrack> levelTracks(const LinkPtr& room) const;
  double playedGainOf(std::int64_t user) const;
  std::optional<double> reportedGainOf(std::int64_t user) const;
  void apply(const LevelTrack& track, bool fresh);
  void setTrackVolume(const LinkPtr& room, const LevelTrack& track, double volume);
  bool samplerMayRun(int generation, const LinkPtr& room) const;

  RemoteVolumesInputs in_;
  Logger log_{"voice.lk"};
  std::map<std::int64_t, double> volumes_;
  bool playback_ = true;
  bool levelling_ = true;
  std::map<std::int64_t, int> senderLevels_;
  mutable std::unique_ptr<FriendLevels> friendLevels_;
  LevelTotals totalsFromLevel_;
  std::set<std::int64_t> heard_;
  int levelGeneration_ = 0;
  std::optional<int> busy_;
  // Lets a level pass that outlives the volumes see that they are gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrin::app
