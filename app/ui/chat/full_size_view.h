#pragma once

// An image at full size in a dialog over the window: shrunk to fit, never enlarged, zoomed up to
// eight times with the wheel and panned by dragging; "Open in browser" and "Close" at the top right.

#include <functional>

#include <QImage>
#include <QUrl>

#include "app/ui/chat/chat_dialog.h"

namespace tovrin::app {

class AppLocalizations;
class NetworkImages;

/// The picture inside the dialog, with its zoom and pan.
class ZoomView : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kMaxZoom = 8;
  explicit ZoomView(QWidget* parent);
  void setImage(QImage image, bool failed);
  double zoom() const { return zoom_; }
  void setZoom(double zoom);
  bool failed() const { return failed_; }
  /// Where the picture is drawn at zoom 1: fitted inside, never enlarged, centred.
  QRectF fitted() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QImage image_;
  bool failed_ = false;
  double zoom_ = 1;
  QPointF pan_;
  QPointF dragFrom_;
};

class FullSizeView : public ChatDialog {
  Q_OBJECT
 public:
  FullSizeView(QUrl url, NetworkImages* images, std::function<void(const QUrl&)> openLink,
               const AppLocalizations& texts, QWidget* parent);
  ZoomView* view() const { return view_; }

 protected:
  QRect placeCard(QSize area) const override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QUrl url_;
  ZoomView* view_ = nullptr;
};

}  // namespace tovrin::app
