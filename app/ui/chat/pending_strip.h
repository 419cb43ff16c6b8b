#pragma once

// The images waiting to be sent, as a sideways row of 72 px squares with a remove control each;
// and the overlay laid over the pane while files are dragged over it.

#include <functional>

#include <QImage>
#include <QWidget>

#include "app/state/pending_image.h"

class QLabel;

namespace tovrin::app {

/// A thumbnail of `bytes` cropped to fill a square `side` wide, decoded at that size, never at
/// the image's own size; null when the bytes do not decode.
QImage squareThumbnail(const QByteArray& bytes, int side);

class PendingStrip : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSide = 72;
  /// `remove` none (while sending) makes the remove controls do nothing.
  PendingStrip(const PendingImages& images, std::function<void(int index)> remove, bool touch,
               QWidget* parent = nullptr);
};

class DropOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit DropOverlay(QWidget* parent);
  void setText(const QString& text);
  QString text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void cover();
  QLabel* text_ = nullptr;
};

}  // namespace tovrin::app
