/*
 * Passes the newest picture between threads through a single slot under one mutex: push() fills it
 * and posts at most one pending notice, and latest() marks it read.
 */
#include "room/client/camera_frames.h"

#include <QMetaObject>

namespace tovrin::room {

void CameraFrames::push(std::shared_ptr<const I420Buffer> picture) {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (unread_) {
      ++skipped_;
    }
    latest_ = std::move(picture);
    unread_ = true;
    ++pushed_;
    notify = !queued_;
    queued_ = true;
  }
  if (notify) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          {
            std::lock_guard lock(mutex_);
            // Cleared before the signal, so a picture pushed while slots run posts a new notice.
            queued_ = false;
          }
          emit arrived();
        },
        Qt::QueuedConnection);
  }
}

std::shared_ptr<const I420Buffer> CameraFrames::latest() {
  std::lock_guard lock(mutex_);
  unread_ = false;
  return latest_;
}

quint64 CameraFrames::pushed() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

quint64 CameraFrames::skipped() const {
  std::lock_guard lock(mutex_);
  return skipped_;
}

}  // namespace tovrin::room
