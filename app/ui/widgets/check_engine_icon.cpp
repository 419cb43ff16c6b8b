/*
 * Draws an engine outline in one colour at whatever size is asked for. The shape is a fixed path
 * in 24 units; the painter is scaled to fit it, and the widget only supplies its side and colour.
 */
#include "app/ui/widgets/check_engine_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tovrin::app {
namespace {

// Built once and shared by every icon; laid out in a 24 x 24 unit square.
const QPainterPath& enginePath() {
  static const QPainterPath path = [] {
    QPainterPath p;
    p.moveTo(9, 5);
    p.lineTo(13, 5);
    p.moveTo(11, 5);
    p.lineTo(11, 8);
    const QPointF block[] = {{7, 8},   {15, 8},  {17, 10}, {17, 11}, {19, 11}, {19, 9}, {21, 9}, {21, 18},
                             {19, 18}, {19, 16}, {17, 16}, {15, 19}, {9, 19},  {7, 17}, {7, 15}, {5, 15},
                             {5, 17},  {3, 17},  {3, 10},  {5, 10},  {5, 12},  {7, 12}};
    // Starts a third separate stroke after the bar and the stem, so closing the path joins only
    // the block's last point to its first.
    p.moveTo(block[0]);
    for (const auto& pt : block) {
      p.lineTo(pt);
    }
    p.closeSubpath();
    return p;
  }();
  return path;
}

}  // namespace

void paintCheckEngine(QPainter& painter, double side, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen is scaled along with the path: a side of 48 doubles the 2 unit line to 4 pixels.
  painter.scale(side / 24.0, side / 24.0);
  QPen pen(color, 2.0);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(enginePath());
  painter.restore();
}

CheckEngineIcon::CheckEngineIcon(int size, QColor color, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void CheckEngineIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintCheckEngine(p, std::min(width(), height()), color_);
}

}  // namespace tovrin::app
