#pragma once

#include <QObject>

#include <memory>
#include <mutex>

#include "room/codec/video_frame_buffer.h"

namespace tovrin::room {

/// The newest picture of one camera, for whoever draws it. Pictures may come from any thread; only
/// the newest is kept, and one `arrived` is queued to this object's thread until it is read, so
/// a slow painter skips pictures instead of queueing them.
class CameraFrames : public QObject {
  Q_OBJECT
 public:
  explicit CameraFrames(QObject* parent = nullptr) : QObject(parent) {}

  /// Any thread.
  void push(std::shared_ptr<const I420Buffer> picture);
  /// The newest picture, null before the first. Clears the pending notice.
  std::shared_ptr<const I420Buffer> latest();
  /// Pictures pushed, and those replaced before anyone read them.
  quint64 pushed() const;
  quint64 skipped() const;

 signals:
  void arrived();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const I420Buffer> latest_;
  bool unread_ = false;
  bool queued_ = false;
  quint64 pushed_ = 0;
  quint64 skipped_ = 0;
};

}  // namespace tovrin::room
