/*
 * Paints the newest picture of a camera track into a widget. An arriving frame only schedules a
 * repaint; the paint handler then fetches the latest picture, converts it from I420 once and keeps
 * the result, so a repaint after a resize reuses it.
 */
#include "app/ui/voice/camera_renderer.h"

#include <QPainter>

#include <libyuv.h>

namespace tovrin::app {

QImage cameraImage(const room::I420Buffer& picture) {
  QImage image(picture.width(), picture.height(), QImage::Format_ARGB32);
  // An empty or unallocatable size gives a null image, which has no memory for libyuv to write to.
  if (image.isNull()) {
    return image;
  }
  // libyuv's ARGB is B, G, R, A in memory: Qt's ARGB32 on a little-endian machine.
  libyuv::I420ToARGB(picture.y(), picture.width(), picture.u(), picture.chroma_width(), picture.v(),
                     picture.chroma_width(), image.bits(), static_cast<int>(image.bytesPerLine()), picture.width(),
                     picture.height());
  return image;
}

QRectF coverSource(QSizeF source, QSizeF target) {
  if (source.isEmpty() || target.isEmpty()) {
    return {};
  }
  // The larger ratio fills both sides. For 640x480 into 320x180 it is 0.5, which uses 640x360
  // starting at (0, 60).
  const double scale = std::max(target.width() / source.width(), target.height() / source.height());
  const QSizeF used(target.width() / scale, target.height() / scale);
  return {QPointF((source.width() - used.width()) / 2, (source.height() - used.height()) / 2), used};
}

CameraView::CameraView(VideoTrackPtr track, bool mirror, QWidget* parent)
    : QWidget(parent), track_(std::move(track)), mirror_(mirror) {
  setObjectName(QStringLiteral("camera-view"));
  // Qt no longer clears the background, so `paintEvent()` has to fill the whole rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (track_ && track_->frames()) {
    QObject::connect(track_->frames(), &room::CameraFrames::arrived, this, qOverload<>(&QWidget::update));
  }
}

void CameraView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0x0E, 0x10, 0x13));
  if (track_ && track_->frames()) {
    auto newest = track_->frames()->latest();
    // Compares addresses; holding `shown_` keeps its address from being reused by a newer picture.
    if (newest && newest != shown_) {
      shown_ = std::move(newest);
      image_ = cameraImage(*shown_);
      ++painted_;
    }
  }
  if (image_.isNull()) {
    return;
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (mirror_) {
    // Together these map x to width - x.
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  painter.drawImage(QRectF(rect()), image_, coverSource(image_.size(), size()));
}

QWidget* defaultCameraRenderer(const VideoTrackPtr& track, bool mirror, QWidget* parent) {
  return new CameraView(track, mirror, parent);
}

}  // namespace tovrin::app
