/*
 * Builds the buttons, labels and title row that pages share, and a notice that removes itself. A
 * key passed in becomes the widget's object name. Lengths and fonts taken from the metrics are
 * those at the moment of the call, and nothing here updates them afterwards. The title row is put
 * together from the label and icon button helpers before it.
 */
#include "app/ui/widgets/page_bits.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>

#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

QPushButton* keyedButton(const QString& text, const char* kind, const QString& key, QWidget* parent) {
  auto* b = new QPushButton(escapeMnemonic(text), parent);
  // The theme's sheet matches on this property when the button is polished, so it is set before
  // the button is first shown.
  b->setProperty("kind", QString::fromLatin1(kind));
  b->setObjectName(key);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QToolButton* keyedIconButton(const UiMetrics& metrics, char32_t codePoint, double size, const QColor& color,
                             const QString& tip, const QString& key, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(iconText(codePoint));
  b->setFont(iconFont(metrics, size));
  setPlainToolTip(b, tip);
  b->setAccessibleName(tip);
  b->setObjectName(key);
  b->setCursor(Qt::PointingHandCursor);
  // The button's own sheet outranks the grey that the application's sheet gives tool buttons, and
  // HexArgb keeps the colour's alpha.
  b->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(color.name(QColor::HexArgb)));
  return b;
}

QLabel* keyedLabel(const UiMetrics& metrics, const QString& text, const TovrinTextStyle& style, const QString& key,
                   QWidget* parent, bool wrap) {
  auto* label = plainLabel(text, parent);
  label->setObjectName(key);
  label->setWordWrap(wrap);
  applyStyle(label, metrics, style);
  return label;
}

QWidget* pageHeader(const UiMetrics& metrics, const QString& title, const QString& closeTip, const QString& closeKey,
                    std::function<void()> onClose, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(metrics.px(24), metrics.px(16), metrics.px(16), metrics.px(8));
  auto* label = keyedLabel(metrics, title, TovrinTextStyle::of(TextRole::titleLarge).strong(), QString(), row, false);
  h->addWidget(label, 1);
  auto* close = keyedIconButton(metrics, icon::close, 18, palette::dim, closeTip, closeKey, row);
  // With the row as context, the connection ends when the row is destroyed. Calling an empty
  // function would throw, hence the check.
  QObject::connect(close, &QToolButton::clicked, row, [onClose = std::move(onClose)] {
    if (onClose) {
      onClose();
    }
  });
  h->addWidget(close);
  return row;
}

void showBriefNotice(QWidget* window, const UiMetrics& metrics, base::Timers& timers, const QString& text,
                     const QString& key) {
  if (!window) {
    return;
  }
  auto* bar = plainLabel(text, window);
  bar->setObjectName(key);
  bar->setWordWrap(true);
  bar->setStyleSheet(QStringLiteral("background: #232830; color: #FFFFFF; border-radius: %1px; padding: %2px %3px;")
                         .arg(metrics.px(8))
                         .arg(metrics.px(10))
                         .arg(metrics.px(16)));
  // At scale 1 a window 800 wide allows 768, and adjustSize wraps the text within that limit.
  bar->setMaximumWidth(std::max(1, window->width() - metrics.px(32)));
  bar->adjustSize();
  bar->move((window->width() - bar->width()) / 2, window->height() - bar->height() - metrics.px(24));
  bar->show();
  bar->raise();
  QPointer<QLabel> guard(bar);
  // The window may delete its child label before the four seconds are up; the guard is then null
  // and the delete does nothing.
  timers.start(4'000, [guard] { delete guard.data(); });
}

}  // namespace tovrin::app
