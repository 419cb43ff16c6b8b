#pragma once

// The engine-lamp warning on a voice member whose link to us is poor.

#include <QColor>
#include <QWidget>

class QPainter;

namespace tovrin::app {

/// Strokes the engine outline into a square of edge `side` at the painter's origin.
void paintCheckEngine(QPainter& painter, double side, const QColor& color);

class CheckEngineIcon : public QWidget {
 public:
  CheckEngineIcon(int size, QColor color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

}  // namespace tovrin::app
