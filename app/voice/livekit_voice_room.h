#pragma once

// The media side of a voice call on the room layer: at most one room at a time, the own
// microphone, the friends' voices at their levelled volumes, link statistics and the mix
// limiter. Room events become the transport events of the call controller. Event-loop thread.

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/diag/logger.h"
#include "app/voice/chain_clients.h"
#include "app/voice/leveller.h"
#include "app/voice/livekit_transport.h"
#include "app/voice/mic_publishing.h"
#include "app/voice/remote_volumes.h"
#include "app/voice/voice_link_stats.h"
#include "app/voice/voice_room_cameras.h"
#include "app/voice/voice_room_link.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// A room that was dropped or replaced while an operation waited on it.
class RoomStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// The set of user ids of those identities that are "u" + digits.
std::set<std::int64_t> usersOfIdentities(const QStringList& identities);

/// What the start-up decides once for every voice room the session makes.
struct VoiceRoomConfig {
  std::function<void()> onRoomUp;
  bool captureChainOpen = false;
  /// Whether the capture chain's hook is installed; a missing one counts as installed.
  std::function<bool()> captureHookInstalled;
  /// With no chosen speaker, select the system's "default" output.
  bool defaultOutput = true;
  /// Ask the platform to prefer the loudspeaker before connecting (phones).
  bool speakerphone = false;
  std::function<QCoro::Task<void>()> preferLoudspeaker;
  bool customPeerConnection = true;
  std::shared_ptr<RenderChain> renderChain;
  /// Write the "voice rx"/"voice tx" lines every 10 s.
  bool logStats = false;
};

class LiveKitVoiceRoom : public LiveKitTransport {
 public:
  using CamerasFactory = std::function<std::unique_ptr<VoiceRoomCameras>(TransportEvents&)>;

  LiveKitVoiceRoom(VoiceRoomConfig config, VoiceRoomLinkFactory makeLink, base::Timers& timers,
                   const base::Clock& clock, CamerasFactory cameras = {});
  ~LiveKitVoiceRoom() override;

  QCoro::Task<void> connect(QString url, QString token, std::optional<QString> inputDevice,
                            std::optional<QString> outputDevice) override;
  QCoro::Task<void> disconnect() override;
  TransportEvents& events() override { return events_; }
  QCoro::Task<void> ensureSubscribed() override;

  QCoro::Task<void> setMicEnabled(bool on) override { return microphone_.setMicEnabled(room_, on); }
  QCoro::Task<void> setEchoCancellation(bool on) override { return microphone_.setEchoCancellation(room_, on); }
  QCoro::Task<void> setInputDevice(std::optional<QString> deviceId) override {
    return microphone_.setInputDevice(room_, std::move(deviceId));
  }
  QCoro::Task<void> setOutputDevice(std::optional<QString> deviceId) override {
    return microphone_.setOutputDevice(room_, std::move(deviceId));
  }
  void setPlaybackEnabled(bool on) override { volumes_.setPlayback(on); }
  std::optional<Json> lastOutputSelection() const override { return microphone_.lastOutputSelection(); }

  void setVolume(std::int64_t userId, double volume) override { volumes_.setVolume(userId, volume); }
  void setLevelling(bool on) override { volumes_.setLevelling(on); }
  void setSenderLevels(std::map<std::int64_t, int> levels) override { volumes_.setSenderLevels(std::move(levels)); }
  void seedLevels(std::map<std::int64_t, LevelMemory> levels) override { volumes_.seedLevels(std::move(levels)); }
  std::map<std::int64_t, LevelMemory> levelMemory() const override { return volumes_.levelMemory(); }

  QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) override;
  std::optional<bool> cameraAllowed() const override;
  void setCameraHidden(std::int64_t userId, bool hidden) override;
  void setCamerasSubscribed(bool subscribed) override;
  QCoro::Task<void> setCameraPaused(bool paused) override;
  void setCameraQuality(std::int64_t userId, CameraQuality quality) override;

  /// The volume to play that participant's voice at now.
  double volumeOf(const QString& identity) const { return volumes_.volumeOf(identity); }

  // The periodic passes, public so tests can run one at a chosen moment.
  QCoro::Task<void> levelTick() { return volumes_.levelTick(lastSpeakers_); }
  QCoro::Task<void> linkTick();
  QCoro::Task<void> logStatsPass();
  void mixCheck() { mixLimiter_.check(); }

 private:
  using LinkPtr = std::shared_ptr<VoiceRoomLink>;

  bool isCurrent(const LinkPtr& room) const { return room && room == room_; }
  bool live(const LinkPtr& room) const { return isCurrent(room) && up_; }
  void attach(const LinkPtr& room);
  void onRoomEvent(const std::weak_ptr<VoiceRoomLink>& weak, const LinkEvent& event);
  void roomUp(const LinkPtr& room);
  void roomGone(const LinkPtr& room, std::optional<int> reason);
  std::set<std::int64_t> remoteUsers(const LinkPtr& room) const;
  void reportSpeakers(const LinkPtr& room, std::optional<QString> why);
  QCoro::Task<void> dropRoom(LinkPtr room, bool leave);
  QCoro::Task<void> teardown();

  const VoiceRoomConfig config_;
  const VoiceRoomLinkFactory makeLink_;
  base::Timers& timers_;
  const base::Clock& clock_;
  Logger log_{"voice.lk"};
  TransportEvents events_;
  std::unique_ptr<VoiceRoomCameras> cameras_;
  // Lets coroutines that outlive the transport see that it is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  // The room.
  LinkPtr room_;
  bool up_ = false;
  bool reconnecting_ = false;
  bool roomDisconnected_ = false;
  std::set<QString> signalSpeakers_;
  std::optional<std::set<std::int64_t>> lastSpeakers_;
  base::Timer levelTimer_{timers_};
  base::Timer linkTimer_{timers_};
  base::Timer statsTimer_{timers_};

  RemoteVolumes volumes_;
  VoiceLinkStats linkStats_;

  MicPublishing microphone_;
  MixLimiter mixLimiter_;
};

}  // namespace tovrin::app
