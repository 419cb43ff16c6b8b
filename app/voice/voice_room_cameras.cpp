/*
 * Refuses to turn a camera on and answers from the room's publish sources whether one would be
 * allowed.
 */
#include "app/voice/voice_room_cameras.h"

namespace tovrin::app {

QCoro::Task<void> NoVoiceCameras::setCameraEnabled(bool on, std::optional<QString>) {
  if (on) {
    throw CameraUnavailable(CameraProblem::failed);
  }
  co_return;
}

std::optional<bool> NoVoiceCameras::cameraAllowed() const {
  if (!link_ || !link_->hasLocalParticipant()) {
    return true;
  }
  const QStringList sources = link_->canPublishSources();
  // An empty list allows every source.
  return sources.isEmpty() || sources.contains(QStringLiteral("camera"));
}

}  // namespace tovrin::app
