#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/platform/audio_default.h"
#include "app/voice/level_trail.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// Another program's sound went quiet after playing.
struct AudioWatchEvent {
  QString name;
  std::int64_t pid = 0;
  QString endpoint;
  std::int64_t playedMs = 0;
  std::int64_t silentMs = 0;
  /// "game.exe#4312 on Speakers went quiet after playing 4 s, silent 2 s"
  QString toString() const;
  bool operator==(const AudioWatchEvent&) const = default;
};

/// Follows other programs' sessions and tells when one that played goes quiet.
class AudioWatch {
 public:
  explicit AudioWatch(std::int64_t appPid) : appPid_(appPid) {}
  std::vector<AudioWatchEvent> feed(const MixerSnapshot& snapshot, std::int64_t atMs);

 private:
  struct Tracked {
    QString endpoint;
    QString name;
    int loudRun = 0;
    int quietRun = 0;
    bool playing = false;
    bool reported = false;
    std::optional<std::int64_t> loudSince;
    std::optional<std::int64_t> lastLoud;
    std::optional<std::int64_t> quietSince;
  };
  void loud(Tracked& t, std::int64_t atMs);
  void quiet(Tracked& t, const QString& name, std::int64_t pid, std::int64_t atMs, std::vector<AudioWatchEvent>& out);

  std::int64_t appPid_;
  std::map<QString, Tracked> tracked_;
};

/// Reads the mixer once a second during a call and writes what it sees into the log "audio.watch":
/// dumps at the start and end, device changes, the foreground program, programs that went quiet and
/// the level trail. Hands every snapshot to `onMixer`. Event-loop thread only.
class AudioWatchLoop {
 public:
  using SnapshotSource = std::function<QCoro::Task<MixerSnapshot>()>;
  using ForegroundSource = std::function<QCoro::Task<QString>()>;
  static constexpr std::int64_t kIntervalMs = 1000;

  AudioWatchLoop(std::int64_t appPid, SnapshotSource snapshots, ForegroundSource foreground, base::Clock& clock,
                 base::Timers& timers, std::int64_t intervalMs = kIntervalMs);
  ~AudioWatchLoop();
  AudioWatchLoop(const AudioWatchLoop&) = delete;
  AudioWatchLoop& operator=(const AudioWatchLoop&) = delete;

  std::int64_t appPid() const { return appPid_; }
  bool running() const { return timer_.running(); }
  /// Starts the timer for `owner` and runs a baseline tick at once; while running, `owner` only
  /// takes the loop over.
  void start(const void* owner = nullptr);
  /// Stops the timer, reads once more and logs the "last" dump; nothing while stopped, and
  /// nothing while another owner's call runs it (one loop is shared by the sessions of the run).
  QCoro::Task<void> stop(const void* owner = nullptr);
  /// Called with every snapshot of a tick, before its logging; replaces any earlier owner's.
  void setOnMixer(std::function<void(const MixerSnapshot&)> onMixer, const void* owner = nullptr) {
    onMixer_ = std::move(onMixer);
    mixerOwner_ = owner;
  }
  /// Drops the feed only while it is still `owner`'s: a session opened since keeps its own.
  void clearOnMixer(const void* owner) {
    if (mixerOwner_ == owner) {
      onMixer_ = {};
      mixerOwner_ = nullptr;
    }
  }

 private:
  QCoro::Task<void> tick(bool baseline);
  QCoro::Task<std::optional<MixerSnapshot>> read();
  QCoro::Task<void> readForeground();
  void logMixer(const MixerSnapshot& snapshot, const QString& label) const;

  std::int64_t appPid_;
  SnapshotSource snapshots_;
  ForegroundSource foreground_;
  base::Clock& clock_;
  std::int64_t intervalMs_;
  AudioWatch watch_;
  LevelTrail trail_;
  base::Timer timer_;
  bool reading_ = false;
  bool failureLogged_ = false;
  MixerSnapshot previous_;
  bool haveBaseline_ = false;
  QString lastForeground_;
  std::function<void(const MixerSnapshot&)> onMixer_;
  const void* mixerOwner_ = nullptr;
  const void* runOwner_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
