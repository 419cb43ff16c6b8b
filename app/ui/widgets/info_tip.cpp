/*
 * Paints a circled "i" and shows its message as a tooltip, on hover through Qt and on a left click
 * by hand.
 */
#include "app/ui/widgets/info_tip.h"
#include "app/ui/widgets/elided_label.h"

#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace tovrin::app {

InfoTip::InfoTip(QString message, QWidget* parent) : QWidget(parent), message_(std::move(message)) {
  setPlainToolTip(this, message_);
  // The size is 14 + 2 * 4 = 22 px each way, whatever the message, so setMessage() need not touch
  // it.
  setFixedSize(sizeHint());
}

void InfoTip::setMessage(QString message) {
  message_ = std::move(message);
  // The widget's tooltip is separate from message_, so both are updated together.
  setPlainToolTip(this, message_);
}

QSize InfoTip::sizeHint() const {
  return {kIconPx + 2 * kSpacePx, kIconPx + 2 * kSpacePx};
}

void InfoTip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor grey(0x8B, 0x93, 0xA1);
  // The half-pixel inset runs the outline from 4.5 to 17.5, along pixel centres.
  const QRectF circle(kSpacePx + 0.5, kSpacePx + 0.5, kIconPx - 1, kIconPx - 1);
  painter.setPen(QPen(grey, 1.2));
  painter.drawEllipse(circle);
  QFont font = painter.font();
  font.setPixelSize(kIconPx - 4);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(circle, Qt::AlignCenter, QStringLiteral("i"));
}

void InfoTip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    QToolTip::showText(event->globalPosition().toPoint(), message_, this);
  }
}

}  // namespace tovrin::app
