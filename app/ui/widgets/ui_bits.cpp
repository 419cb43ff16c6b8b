/*
 * Makes the small labels, dots and floating notices that lists use. The label helpers fix their
 * sizes when they are built. A timed notice owns at most one label and one timer, and showing a
 * new one first clears both.
 */
#include "app/ui/widgets/ui_bits.h"

#include <algorithm>

#include <QPainter>
#include <QPixmap>

#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

QLabel* iconLabel(const UiMetrics& metrics, char32_t codePoint, double size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(iconText(codePoint), parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(iconFont(metrics, size));
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name()));
  // Two logical pixels more than the glyph, so a 16 px icon gets an 18 px box at scale 1.
  label->setFixedSize(metrics.px(size + 2), metrics.px(size + 2));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QLabel* pillLabel(const UiMetrics& metrics, const QString& text, const QColor& ground, const QColor& ink,
                  QWidget* parent) {
  auto* label = plainLabel(text, parent);
  QFont f = styleFont(metrics, TovrinTextStyle::of(TextRole::labelSmall));
  label->setFont(f);
  const int h = metrics.px(18);
  label->setFixedHeight(h);
  // A minimum width equal to the height keeps a single digit in a circle; half the height as
  // radius, 9 for 18, rounds the ends fully.
  label->setMinimumWidth(h);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px; padding: 0 %4px;")
                           .arg(ground.name(), ink.name())
                           .arg(h / 2)
                           .arg(metrics.px(6)));
  return label;
}

QLabel* bottomNotice(QWidget* over, const QString& text, const QString& key) {
  auto* bar = new QLabel(text, over);
  bar->setObjectName(key);
  bar->setTextFormat(Qt::PlainText);
  bar->setWordWrap(true);
  bar->setStyleSheet(QStringLiteral("background: #232830; color: #FFFFFF; border-radius: 8px; padding: 10px 16px;"));
  // The width never drops below 200, even over a narrower parent; the position is then clamped to
  // 0 so the start of the text stays visible.
  bar->setMaximumWidth(std::max(over->width() - 32, 200));
  bar->adjustSize();
  bar->move(std::max((over->width() - bar->width()) / 2, 0), std::max(over->height() - bar->height() - 24, 0));
  bar->show();
  bar->raise();
  return bar;
}

TimedNotice::~TimedNotice() {
  // The timer's callback captures this, so it must not fire once the object is gone.
  if (timer_) {
    timers_.cancel(timer_);
  }
}

void TimedNotice::drop() {
  if (timer_) {
    timers_.cancel(timer_);
    timer_ = 0;
  }
  // The pointer is null if the parent widget has already deleted the label, and deleting null does
  // nothing.
  delete label_;
}

void TimedNotice::show(QWidget* over, const QString& text, const QString& key, std::int64_t ms) {
  // Dropping comes first: an old timer left running would delete the new label too early.
  drop();
  label_ = bottomNotice(over, text, key);
  timer_ = timers_.start(ms, [this] {
    // The timer is spent; zero keeps drop and the destructor from cancelling its id.
    timer_ = 0;
    delete label_;
  });
}

QIcon dotIcon(const QColor& color, int edge) {
  QPixmap pix(edge, edge);
  // A new pixmap's content is undefined, so the corners around the circle have to be cleared.
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QRectF(0, 0, edge, edge));
  return QIcon(pix);
}

Dot::Dot(int edge, QColor color, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(edge, edge);
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(rect());
}

}  // namespace tovrin::app
