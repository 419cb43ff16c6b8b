#pragma once

// The camera side of the voice room: the own camera track and the friends' cameras. The voice
// room tells it when a room becomes current, comes up and is dropped, and hands it every room
// event about a camera; its events go on the voice room's event stream.

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>

#include "app/voice/voice_room_link.h"
#include "app/voice/voice_transport.h"

namespace tovrin::app {

class VoiceRoomCameras {
 public:
  virtual ~VoiceRoomCameras() = default;

  /// `link` is the current room from now on (not up yet).
  virtual void attach(VoiceRoomLink* link) = 0;
  /// The current room came up: report the cameras (always one `CamerasChanged`) and start the
  /// camera statistics.
  virtual void roomUp() = 0;
  /// The current room is dropped: forget subscriptions, qualities, counters and the own track
  /// (with `OwnCameraChanged` of none when one was held); stop the statistics.
  virtual void dropped() = 0;
  /// A camera publication of the current room was subscribed.
  virtual void cameraSubscribed(const LinkPublication& publication) = 0;
  /// A camera publication of the current room was published, unpublished or unsubscribed.
  virtual void cameraChanged(const LinkPublication& publication) = 0;

  virtual QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) = 0;
  virtual std::optional<bool> cameraAllowed() const = 0;
  virtual void setCameraHidden(std::int64_t userId, bool hidden) = 0;
  virtual void setCamerasSubscribed(bool subscribed) = 0;
  virtual QCoro::Task<void> setCameraPaused(bool paused) = 0;
  virtual void setCameraQuality(std::int64_t userId, CameraQuality quality) = 0;
};

/// Until the camera side is there: reports no cameras and refuses to start one.
class NoVoiceCameras : public VoiceRoomCameras {
 public:
  explicit NoVoiceCameras(TransportEvents& events) : events_(events) {}

  void attach(VoiceRoomLink* link) override { link_ = link; }
  void roomUp() override { events_.emitEvent(CamerasChanged{}); }
  void dropped() override { link_ = nullptr; }
  void cameraSubscribed(const LinkPublication&) override {}
  void cameraChanged(const LinkPublication&) override {}

  QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) override;
  std::optional<bool> cameraAllowed() const override;
  void setCameraHidden(std::int64_t, bool) override {}
  void setCamerasSubscribed(bool) override {}
  QCoro::Task<void> setCameraPaused(bool) override { co_return; }
  void setCameraQuality(std::int64_t, CameraQuality) override {}

 private:
  TransportEvents& events_;
  VoiceRoomLink* link_ = nullptr;
};

}  // namespace tovrin::app
