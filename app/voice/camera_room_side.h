#pragma once

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/voice/camera_track.h"
#include "app/voice/voice_room_cameras.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::os::camera {
class Cameras;
}
namespace tovrin::room {
class CameraReceiver;
class CameraTrack;
}  // namespace tovrin::room

namespace tovrin::app {

/// Which friends' cameras are to be received: all, while `subscribed`, but those hidden.
struct CameraSubscriptions {
  bool subscribed = false;
  std::set<std::int64_t> hidden;
  bool wants(std::int64_t userId) const { return subscribed && !hidden.count(userId); }
  void clear() {
    subscribed = false;
    hidden.clear();
  }
};

/// The camera capture for a device id (none: the camera facing the user): 1280x720 at 30 fps.
struct CameraCaptureOptions {
  std::optional<QString> deviceId;
  int width = 1280;
  int height = 720;
  int fps = 30;
  std::int64_t bitrateHint = 1'700'000;
};
CameraCaptureOptions cameraCaptureOptions(std::optional<QString> deviceId);

/// The camera side of the voice room over the room client: captures and publishes the own camera,
/// subscribes to friends' cameras while they are wanted, asks their quality, reports them and
/// logs their receive statistics every 10 s. Event-loop thread only.
class CameraRoomSide final : public VoiceRoomCameras {
 public:
  CameraRoomSide(TransportEvents& events, std::shared_ptr<os::camera::Cameras> cameras, base::Timers& timers);
  ~CameraRoomSide() override;

  void attach(VoiceRoomLink* link) override;
  void roomUp() override;
  void dropped() override;
  void cameraSubscribed(const LinkPublication& publication) override;
  void cameraChanged(const LinkPublication& publication) override;

  QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) override;
  std::optional<bool> cameraAllowed() const override;
  void setCameraHidden(std::int64_t userId, bool hidden) override;
  void setCamerasSubscribed(bool subscribed) override;
  QCoro::Task<void> setCameraPaused(bool paused) override;
  void setCameraQuality(std::int64_t userId, CameraQuality quality) override;

  const CameraSubscriptions& subscriptions() const { return subscriptions_; }
  /// One statistics round now (the timer's work).
  void logStats();

 private:
  struct CameraPub {
    std::int64_t userId;
    LinkPublication publication;
  };
  std::vector<CameraPub> cameraPubs() const;
  QCoro::Task<void> applySubscription(LinkPublication publication);
  QCoro::Task<void> applySubscriptions();
  QCoro::Task<void> subscribedThenQuality(LinkPublication publication);
  void askQuality(const LinkPublication& publication, CameraQuality quality);
  VideoTrackPtr remoteTrack(const LinkPublication& publication);
  void report();

  TransportEvents& events_;
  std::shared_ptr<os::camera::Cameras> cameras_;
  base::Timer statsTimer_;
  VoiceRoomLink* link_ = nullptr;
  std::uint64_t cameraGeneration_ = 0;
  std::shared_ptr<room::CameraTrack> cameraTrack_;
  VideoTrackPtr ownVideo_;
  CameraSubscriptions subscriptions_;
  std::map<std::int64_t, CameraQuality> cameraQualities_;
  struct Counts {
    double decoded = 0, dropped = 0, nack = 0, pli = 0;
  };
  std::map<QString, Counts> cameraCounters_;
  // One receiver and its view track per subscribed camera, by publication sid.
  std::map<QString, std::pair<std::shared_ptr<room::CameraReceiver>, VideoTrackPtr>> receivers_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrin::app
