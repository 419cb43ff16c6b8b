#pragma once

// The logo, drawn by code: the mark (a dark bolt on a mint rounded square) and the wordmark.

#include <QColor>
#include <QWidget>

#include <optional>

class QLabel;
class QPainter;

namespace tovrin::app {

class UiMetrics;

/// Paints the mark stretched into `box` (the two axes scale separately).
void paintTovrinMark(QPainter& painter, const QRectF& box);

class TovrinMark : public QWidget {
 public:
  explicit TovrinMark(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

/// "Tovrin" in the brand type, optionally under the mark.
class Wordmark : public QWidget {
 public:
  Wordmark(UiMetrics& metrics, double size, bool withMark, std::optional<QColor> color = std::nullopt,
           QWidget* parent = nullptr);

  /// The mark's edge and the gap under it, in logical pixels.
  static double markEdge(double size) { return 1.85 * size; }
  static double markGap(double size) { return 0.35 * size; }

 private:
  void restyle();

  UiMetrics& metrics_;
  double size_;
  std::optional<QColor> color_;
  TovrinMark* mark_ = nullptr;
  QLabel* text_ = nullptr;
  QWidget* gap_ = nullptr;
};

}  // namespace tovrin::app
