// The camera operations of the voice session: the panel's camera button and the camera choice.

#include <QPointer>

#include "app/diag/logger.h"
#include "app/voice/voice_session.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("voice");
  return logger;
}

}  // namespace

// The camera state decides the direction: a running camera is turned off without any question, and
// the permission step is taken only on the way to on, and only where the kit supplies one.
void VoiceSession::toggleCamera() {
  if (closed_) {
    return;
  }
  if (call_->cameraOn()) {
    detachTask(call_->setCamera(false), log(), QStringLiteral("camera off"));
    return;
  }
  if (!kit_.askCameraPermission) {
    detachTask(call_->setCamera(true, settings()->cameraDevice), log(), QStringLiteral("camera on"));
    return;
  }
  detachTask(askCameraAndStart(), log(), QStringLiteral("camera on"));
}

// Waits for the permission answer, then starts the camera. The session may be destroyed or closed
// during the wait, so the guard is tested before any member. The chosen camera is read after the
// answer, so a choice made while the question was open is the one used.
QCoro::Task<void> VoiceSession::askCameraAndStart() {
  QPointer<VoiceSession> guard(this);
  auto asking = kit_.askCameraPermission();
  const bool allowed = co_await std::move(asking);
  if (!guard || closed_) {
    co_return;
  }
  if (!allowed) {
    call_->reportCameraProblem();
    co_return;
  }
  auto starting = call_->setCamera(true, settings()->cameraDevice);
  co_await std::move(starting);
}

QCoro::Task<void> VoiceSession::setCameraDevice(std::optional<QString> deviceId) {
  if (closed_ || deviceId == settings()->cameraDevice) {
    co_return;
  }
  QPointer<VoiceSession> guard(this);
  // The choice is stored before the camera check, so it also holds for the next start when no
  // camera is running now.
  store(settings()->copyWith({.cameraDevice = deviceId}));
  notify();
  if (!call_->cameraOn()) {
    co_return;
  }
  // A running camera is stopped and started again to change device; if the session goes or closes
  // in between, it stays off.
  auto stopping = call_->setCamera(false);
  co_await std::move(stopping);
  if (!guard || closed_) {
    co_return;
  }
  auto starting = call_->setCamera(true, deviceId);
  co_await std::move(starting);
}

DeviceMenu VoiceSession::cameraMenu() const {
  return menuOf(cameraDevices_, settings()->cameraDevice, cameraLabels_);
}

QCoro::Task<void> VoiceSession::readCameraList() {
  if (!kit_.cameraList) {
    co_return;
  }
  QPointer<VoiceSession> guard(this);
  std::vector<AudioDevice> cameras;
  try {
    auto listing = kit_.cameraList();
    auto listed = co_await std::move(listing);
    cameras = std::move(listed);
  } catch (...) {
    log().warning(QStringLiteral("camera list failed: ") + failureType(std::current_exception()));
    co_return;
  }
  if (!guard || closed_) {
    co_return;
  }
  // An empty label never overwrites a name learned from an earlier reading.
  for (const auto& camera : cameras) {
    if (!camera.label.isEmpty()) {
      cameraLabels_[camera.deviceId] = camera.label;
    }
  }
  cameraDevices_ = std::move(cameras);
}

}  // namespace tovrin::app
