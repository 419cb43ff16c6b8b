/*
 * Switches the user's own camera, hides friends' cameras and decides when those are received,
 * working on the state and transport that the host lends it. Turning the camera on or off changes
 * the state and tells the server first, and only then waits for the transport. A start that fails
 * later is undone by cameraFailed, but only if the call and camera generations taken before the
 * wait still match. The host must outlive the synchronous part of every call; after a wait it is
 * used only once the alive token has been checked.
 */
#include "app/voice/call_cameras.h"

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"
#include "app/voice/camera_problem.h"

namespace tovrin::app {
namespace {

const Logger& log() {
  static const Logger logger("call");
  return logger;
}

}  // namespace

CallCameras::CallCameras() = default;
CallCameras::~CallCameras() = default;

QCoro::Task<void> CallCameras::setCamera(CallCameraHost& host, bool on, std::optional<QString> deviceId) {
  if (host.phase() == CallPhase::idle) {
    co_return;
  }
  auto& state = host.cameraState();
  if (on) {
    // A second "on" is ignored even if it names another device; changing the device takes an "off"
    // first.
    if (state.cameraOn) {
      co_return;
    }
    if (host.cameraTransport().cameraAllowed() == false) {
      host.setCallNotice(UserLine::fixed(TextKey::cameraNotAllowedLine));
      host.notifyChanged();
      co_return;
    }
    state.cameraDeviceId = std::move(deviceId);
    // Moving the generation on makes the failure of any earlier start outdated.
    ++state.generation;
    state.cameraOn = true;
    host.clearCallNotice();
    host.sendVoiceState();
    host.notifyChanged();
    auto task = publishCamera(host);
    co_await std::move(task);
    co_return;
  }
  if (!state.cameraOn) {
    co_return;
  }
  // A start may still be waiting on the transport; the new generation keeps its failure from
  // showing a notice for a camera that was turned off.
  ++state.generation;
  state.cameraOn = false;
  host.sendVoiceState();
  host.notifyChanged();
  std::weak_ptr<int> alive = alive_;
  auto task = caught(host.cameraTransport().setCameraEnabled(false, std::nullopt));
  const base::Caught<void> done = co_await std::move(task);
  // A failed stop is only logged. The state stays off and the user sees no notice.
  if (!done.ok() && !alive.expired()) {
    log().warning(QStringLiteral("camera off: ") + exceptionTypeName(done.error()));
  }
}

// Publishes the camera with the device kept in the state. Both generations are read before the
// wait, because afterwards they may already belong to a newer start.
QCoro::Task<void> CallCameras::publishCamera(CallCameraHost& host) {
  const std::uint64_t callGeneration = host.callGeneration();
  const std::uint64_t cameraGeneration = host.cameraState().generation;
  const std::optional<QString> deviceId = host.cameraState().cameraDeviceId;
  std::weak_ptr<int> alive = alive_;
  auto task = caught(host.cameraTransport().setCameraEnabled(true, deviceId));
  const base::Caught<void> done = co_await std::move(task);
  const std::exception_ptr failure = done.error();
  // Success needs no further step, as setCamera has already marked the camera on. With the token
  // expired, the host must not be touched.
  if (!failure || alive.expired()) {
    co_return;
  }
  CameraProblem problem = CameraProblem::failed;
  try {
    std::rethrow_exception(failure);
  } catch (const CameraUnavailable& unavailable) {
    problem = unavailable.problem();
  } catch (...) {
    log().warning(QStringLiteral("camera start: ") + exceptionTypeName(failure));
  }
  cameraFailed(host, callGeneration, cameraGeneration, problem);
}

// Takes back the "on" state after a failed start. If the camera went on, off and on again as
// generations 1, 2 and 3, a late failure of the first start carries 1 and is dropped.
void CallCameras::cameraFailed(CallCameraHost& host, std::uint64_t callGeneration, std::uint64_t cameraGeneration,
                               CameraProblem problem) {
  auto& state = host.cameraState();
  // A later start, stop, join or leave has taken over.
  if (host.callGeneration() != callGeneration || state.generation != cameraGeneration || !state.cameraOn) {
    return;
  }
  log().info(QStringLiteral("camera failed: ") + QString::fromLatin1(cameraProblemName(problem)));
  state.cameraOn = false;
  host.setCallNotice(UserLine::fixed(cameraProblemLine(problem)));
  if (host.phase() != CallPhase::idle) {
    host.sendVoiceState();
  }
  host.notifyChanged();
}

void CallCameras::hideCamera(CallCameraHost& host, std::int64_t userId, bool hide) {
  auto& state = host.cameraState();
  if (hide) {
    // The choice is remembered even while this user has no camera in the map, so
    // restoreAfterResume can apply it again.
    state.hiddenCameras.insert(userId);
  } else {
    state.hiddenCameras.erase(userId);
  }
  if (auto it = state.cameras.find(userId); it != state.cameras.end()) {
    auto cameras = state.cameras;
    cameras[userId] = RemoteCamera{hide ? nullptr : it->second.track, hide};
    state.cameras = std::move(cameras);
  }
  host.cameraTransport().setCameraHidden(userId, hide);
  host.notifyChanged();
}

void CallCameras::setPaneShown(CallCameraHost& host, bool shown) {
  auto& state = host.cameraState();
  if (shown == state.paneShown) {
    return;
  }
  state.paneShown = shown;
  // Friends' cameras are received only while the pane is shown and the app is not in the
  // background. Opening the pane in the background just records it, and
  // CallController::setBackground subscribes on return.
  host.cameraTransport().setCamerasSubscribed(shown && !state.background);
}

void CallCameras::restoreAfterResume(CallCameraHost& host) {
  auto& state = host.cameraState();
  host.cameraTransport().setCamerasSubscribed(state.paneShown && !state.background);
  for (const auto userId : state.hiddenCameras) {
    host.cameraTransport().setCameraHidden(userId, true);
  }
  if (state.cameraOn) {
    // The generation is not moved here, so turning the camera off during this start still outdates
    // its failure. The task is detached because this method does not wait.
    detachTask(publishCamera(host), log(), QStringLiteral("camera start"));
  }
}

}  // namespace tovrin::app
