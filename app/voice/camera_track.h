#pragma once

#include <QPointer>
#include <QString>

#include <memory>

#include "app/voice/voice_transport.h"
#include "room/client/camera_frames.h"

namespace tovrin::app {

/// A camera as the views draw it: the own capture or a friend's decoded camera. The pictures
/// belong to the room side; `owner` keeps that side alive while a view holds the track, and the
/// frames pointer goes null if the room side is torn down anyway.
class VideoTrack {
 public:
  VideoTrack(QString id, room::CameraFrames* frames, std::shared_ptr<void> owner = {})
      : id_(std::move(id)), frames_(frames), owner_(std::move(owner)) {}

  const QString& id() const { return id_; }
  room::CameraFrames* frames() const { return frames_.data(); }

 private:
  QString id_;
  QPointer<room::CameraFrames> frames_;
  std::shared_ptr<void> owner_;
};

}  // namespace tovrin::app
