#pragma once

// The camera side of a call: the controller keeps the camera state and hands the operations on
// it to this interface, which the camera code implements.

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "app/copy/user_line.h"
#include "app/voice/voice_transport.h"

namespace tovrin::app {

enum class CallPhase { idle, joining, connecting, connected, resuming };
const char* callPhaseName(CallPhase phase);

/// The controller's camera state; everything but `generation` is reset by every join and every
/// return to idle.
struct CallCameraState {
  bool cameraOn = false;
  std::optional<QString> cameraDeviceId;
  std::map<std::int64_t, RemoteCamera> cameras;
  VideoTrackPtr ownCamera;
  std::set<std::int64_t> hiddenCameras;
  bool paneShown = false;
  bool background = false;
  std::uint64_t generation = 0;
};

/// What the camera operations may reach of the controller. Event-loop thread only.
class CallCameraHost {
 public:
  virtual ~CallCameraHost() = default;
  virtual CallPhase phase() const = 0;
  /// The call's generation (moved by every join and leave).
  virtual std::uint64_t callGeneration() const = 0;
  virtual CallCameraState& cameraState() = 0;
  virtual VoiceTransport& cameraTransport() = 0;
  virtual void setCallNotice(UserLine line) = 0;
  virtual void clearCallNotice() = 0;
  virtual void sendVoiceState() = 0;
  virtual void notifyChanged() = 0;
};

/// The camera operations of the call controller.
class CallCameraOps {
 public:
  virtual ~CallCameraOps() = default;
  virtual QCoro::Task<void> setCamera(CallCameraHost& host, bool on, std::optional<QString> deviceId) = 0;
  virtual void hideCamera(CallCameraHost& host, std::int64_t userId, bool hide) = 0;
  virtual void setPaneShown(CallCameraHost& host, bool shown) = 0;
  /// After a resumed room came up: subscriptions, hidden cameras and the own camera again.
  virtual void restoreAfterResume(CallCameraHost& host) = 0;
};

}  // namespace tovrin::app
