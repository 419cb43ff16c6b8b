#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/voice/camera_track.h"

namespace tovrin::app {

/// Builds the view that draws a video track; `mirror` flips it left to right (the own camera).
using CameraRenderer = std::function<QWidget*(const VideoTrackPtr& track, bool mirror, QWidget* parent)>;

/// A view painting the newest picture of the track, scaled to cover the view and cropped at the
/// edges; a picture replaced before it was painted is never painted.
QWidget* defaultCameraRenderer(const VideoTrackPtr& track, bool mirror, QWidget* parent);

/// The picture as a 32-bit image (libyuv's conversion).
QImage cameraImage(const room::I420Buffer& picture);
/// The part of a `source` sized picture that covers `target` (centred, aspect kept).
QRectF coverSource(QSizeF source, QSizeF target);

/// The painting view behind `defaultCameraRenderer`.
class CameraView : public QWidget {
  Q_OBJECT
 public:
  CameraView(VideoTrackPtr track, bool mirror, QWidget* parent = nullptr);

  bool mirrored() const { return mirror_; }
  /// Pictures painted so far.
  int painted() const { return painted_; }
  /// The picture last painted, as converted.
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VideoTrackPtr track_;
  bool mirror_;
  std::shared_ptr<const room::I420Buffer> shown_;
  QImage image_;
  int painted_ = 0;
};

}  // namespace tovrin::app
