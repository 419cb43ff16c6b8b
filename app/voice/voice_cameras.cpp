/*
 * Switches the session's camera on and off, stores which one was chosen and keeps the list behind
 * the camera menu. The choice lives in the settings, while the call controller is asked whether
 * the camera is running. Coroutines that go on using the object after a wait first check that it
 * still exists and has not been closed.
 */
#include "app/voice/voice_cameras.h"

#include <QPointer>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("voice");
  return logger;
}

}  // namespace

VoiceCameras::VoiceCameras(VoiceCamerasDeps deps, CallController& call, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), call_(call) {}

void VoiceCameras::toggle() {
  if (closed_) {
    return;
  }
  if (call_.cameraOn()) {
    detachTask(call_.setCamera(false), log(), QStringLiteral("camera off"));
    return;
  }
  if (!deps_.askPermission) {
    detachTask(call_.setCamera(true, settings()->cameraDevice), log(), QStringLiteral("camera on"));
    return;
  }
  detachTask(askAndStart(), log(), QStringLiteral("camera on"));
}

QCoro::Task<void> VoiceCameras::askAndStart() {
  QPointer<VoiceCameras> guard(this);
  auto asking = deps_.askPermission();
  const bool allowed = co_await std::move(asking);
  if (!guard || closed_) {
    co_return;
  }
  if (!allowed) {
    call_.reportCameraProblem();
    co_return;
  }
  // The settings are read only now, so a camera picked while the permission question was open is
  // the one that starts.
  auto starting = call_.setCamera(true, settings()->cameraDevice);
  co_await std::move(starting);
}

QCoro::Task<void> VoiceCameras::setDevice(std::optional<QString> deviceId) {
  if (closed_ || deviceId == settings()->cameraDevice) {
    co_return;
  }
  QPointer<VoiceCameras> guard(this);
  deps_.store(settings()->copyWith({.cameraDevice = deviceId}));
  deps_.notify();
  if (!call_.cameraOn()) {
    co_return;
  }
  // The old camera is fully switched off before the new one is requested; closing in between
  // leaves it off.
  auto stopping = call_.setCamera(false);
  co_await std::move(stopping);
  if (!guard || closed_) {
    co_return;
  }
  auto starting = call_.setCamera(true, deviceId);
  co_await std::move(starting);
}

DeviceMenu VoiceCameras::menu(bool listsRead) const {
  return deviceMenuOf(devices_, settings()->cameraDevice, labels_, listsRead);
}

QCoro::Task<void> VoiceCameras::readList() {
  if (!deps_.list) {
    co_return;
  }
  QPointer<VoiceCameras> guard(this);
  std::vector<AudioDevice> cameras;
  try {
    auto listing = deps_.list();
    auto listed = co_await std::move(listing);
    cameras = std::move(listed);
  } catch (...) {
    log().warning(QStringLiteral("camera list failed: ") + exceptionTypeName(std::current_exception()));
    co_return;
  }
  if (!guard || closed_) {
    co_return;
  }
  // Labels are added or replaced but not removed, so a camera that drops off the list, or returns
  // with an empty label, keeps its last known name.
  for (const auto& camera : cameras) {
    if (!camera.label.isEmpty()) {
      labels_[camera.deviceId] = camera.label;
    }
  }
  devices_ = std::move(cameras);
}

}  // namespace tovrin::app
