#include "app/ui/chat/chat_dialog.h"

#include <algorithm>

#include <QFrame>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>

namespace tovrin::app {

ChatDialog::ChatDialog(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  // Opaque: without a compositing manager a translucent window shows black, not the window
  // below. The barrier draws a picture of that window instead.
  setModal(true);
  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("chat-dialog-card"));
  card_->setAutoFillBackground(true);
  QPalette p = card_->palette();
  p.setColor(QPalette::Window, QColor(0x1A, 0x1E, 0x24));
  card_->setPalette(p);
}

void ChatDialog::showEvent(QShowEvent* event) {
  // The barrier covers the window the dialog opened over.
  if (QWidget* over = parentWidget() ? parentWidget()->window() : nullptr) {
    setGeometry(over->geometry());
    backdrop_ = over->grab();
  } else if (size().isEmpty()) {
    resize(800, 600);
  }
  relayout();
  QDialog::showEvent(event);
}

void ChatDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (isVisible()) {
    refreshBackdrop();
  }
  relayout();
}

void ChatDialog::refreshBackdrop() {
  if (QWidget* over = parentWidget() ? parentWidget()->window() : nullptr) {
    backdrop_ = over->grab();
    update();
  }
}

void ChatDialog::relayout() {
  // Rows put in since the last layout pass are measured now, not only at the next pass.
  if (QLayout* layout = card_->layout()) {
    layout->invalidate();
  }
  card_->setGeometry(placeCard(size()));
}

void ChatDialog::mousePressEvent(QMouseEvent* event) {
  if (!card_->geometry().contains(event->position().toPoint())) {
    reject();
    return;
  }
  QDialog::mousePressEvent(event);
}

void ChatDialog::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0x14, 0x17, 0x1C));
  if (!backdrop_.isNull()) {
    painter.drawPixmap(QRect(QPoint(0, 0), backdrop_.deviceIndependentSize().toSize()), backdrop_);
  }
  painter.fillRect(rect(), QColor(0, 0, 0, 110));
}

int cardHeight(const QWidget& card, int width, int most, int areaHeight) {
  const int room = std::max(120, areaHeight - 32);
  const int wanted = card.hasHeightForWidth() ? card.heightForWidth(width) : card.sizeHint().height();
  return std::clamp(wanted, 120, std::min(most, room));
}

}  // namespace tovrin::app
