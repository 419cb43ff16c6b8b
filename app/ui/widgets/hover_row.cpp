#include "app/ui/widgets/hover_row.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTapAndHoldGesture>

namespace tovrin::app {

HoverRow::HoverRow(QWidget* child, bool tall, QWidget* parent) : QWidget(parent), child_(child) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(child_, 1, Qt::AlignLeft | Qt::AlignVCenter);
  if (tall) {
    setMinimumHeight(kTallPx);
  }
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  // Presses anywhere on the row are the row's, also where the child draws nothing.
  child_->setAttribute(Qt::WA_TransparentForMouseEvents);
  grabGesture(Qt::TapAndHoldGesture);
}

void HoverRow::paintEvent(QPaintEvent*) {
  if (!hover_) {
    return;
  }
  QPainter painter(this);
  painter.fillRect(rect(), QColor(255, 255, 255, 13));
}

void HoverRow::enterEvent(QEnterEvent* event) {
  hover_ = true;
  update();
  QWidget::enterEvent(event);
}

void HoverRow::leaveEvent(QEvent* event) {
  hover_ = false;
  update();
  QWidget::leaveEvent(event);
}

void HoverRow::mouseReleaseEvent(QMouseEvent* event) {
  if (!rect().contains(event->position().toPoint())) {
    return;
  }
  if (event->button() == Qt::LeftButton && onTap) {
    onTap();
  } else if (event->button() == Qt::RightButton && onSecondaryTapUp) {
    onSecondaryTapUp(event->globalPosition().toPoint());
  }
}

bool HoverRow::event(QEvent* event) {
  if (event->type() == QEvent::Gesture && onLongPressStart) {
    auto* ge = static_cast<QGestureEvent*>(event);
    if (auto* hold = static_cast<QTapAndHoldGesture*>(ge->gesture(Qt::TapAndHoldGesture));
        hold && hold->state() == Qt::GestureStarted) {
      onLongPressStart(hold->position().toPoint());
      return true;
    }
  }
  return QWidget::event(event);
}

}  // namespace tovrin::app
