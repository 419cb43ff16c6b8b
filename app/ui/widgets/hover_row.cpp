/*
 * Turns mouse, key and timer events on a row into three optional callbacks. A left press starts a
 * timer if a long press is wanted; moving away, leaving or releasing stops it. If the timer fires
 * first, held_ marks the press so that its release does nothing more.
 */
#include "app/ui/widgets/hover_row.h"

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>

#include "app/ui/widgets/hover_row_accessible.h"

namespace tovrin::app {

HoverRow::HoverRow(QWidget* parent) : QFrame(parent) {
  HoverRowAccessible::install();
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void HoverRow::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (hover_) {
    QPainter painter(this);
    // Painted after the frame but beneath the child widgets, which draw later; alpha 13 of 255 is
    // a tint of about 5%.
    painter.fillRect(rect(), QColor(255, 255, 255, 13));
  }
}

void HoverRow::enterEvent(QEnterEvent* event) {
  hover_ = true;
  update();
  QFrame::enterEvent(event);
}

void HoverRow::leaveEvent(QEvent* event) {
  hover_ = false;
  hold_.stop();
  update();
  QFrame::leaveEvent(event);
}

void HoverRow::mousePressEvent(QMouseEvent* event) {
  held_ = false;
  if (event->button() == Qt::LeftButton && onLongPressStart) {
    pressedAt_ = event->globalPosition().toPoint();
    hold_.start(kLongPressMs, this);
  }
  QFrame::mousePressEvent(event);
}

void HoverRow::mouseMoveEvent(QMouseEvent* event) {
  // A press that wanders off is a drag or a scroll, not a hold.
  if (hold_.isActive() &&
      (event->globalPosition().toPoint() - pressedAt_).manhattanLength() > QApplication::startDragDistance()) {
    hold_.stop();
  }
  QFrame::mouseMoveEvent(event);
}

void HoverRow::timerEvent(QTimerEvent* event) {
  if (event->timerId() != hold_.timerId()) {
    QFrame::timerEvent(event);
    return;
  }
  // A QBasicTimer repeats, so without this stop a long press would be reported every 500 ms.
  hold_.stop();
  if (onLongPressStart) {
    // Set before the callback, which may run an event loop of its own in which the release
    // arrives.
    held_ = true;
    onLongPressStart(pressedAt_);
  }
}

void HoverRow::mouseReleaseEvent(QMouseEvent* event) {
  hold_.stop();
  const bool held = std::exchange(held_, false);
  // Releasing outside the row cancels the click, as with a button.
  if (held || !rect().contains(event->position().toPoint())) {
    return;
  }
  if (event->button() == Qt::LeftButton && onTap) {
    onTap();
  } else if (event->button() == Qt::RightButton && onSecondaryTapUp) {
    onSecondaryTapUp(event->globalPosition().toPoint());
  }
}

void HoverRow::keyPressEvent(QKeyEvent* event) {
  // Without onTap the key goes on to the base class instead of being swallowed here.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && onTap) {
    onTap();
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace tovrin::app
