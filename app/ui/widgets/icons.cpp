/*
 * Draws code points of the icon font as text and as icons. The functions that take UiMetrics scale
 * the size and hand over to the fixed-pixel ones, so both draw alike.
 */
#include "app/ui/widgets/icons.h"

#include <QPainter>
#include <QPixmap>
#include <QToolButton>

#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

QString iconText(char32_t codePoint) {
  // The length of 1 is needed because a lone code point has no terminator.
  return QString::fromUcs4(&codePoint, 1);
}

QFont iconFontPx(int pixels) {
  QFont f(QString::fromLatin1(kIconFamily));
  f.setPixelSize(pixels);
  return f;
}

QFont iconFont(const UiMetrics& metrics, double size) {
  return iconFontPx(metrics.px(size));
}

QIcon glyphIconPx(char32_t codePoint, int pixels, const QColor& color) {
  // Drawn at double density: 16 pixels give a 32 by 32 pixmap, while the painter still works in 0
  // to 16.
  QPixmap pixmap(pixels * 2, pixels * 2);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(color);
  p.setFont(iconFontPx(pixels));
  p.drawText(QRect(0, 0, pixels, pixels), Qt::AlignCenter, iconText(codePoint));
  p.end();
  return QIcon(pixmap);
}

void setGlyph(QToolButton* button, char32_t codePoint, int pixels) {
  button->setIcon(glyphIconPx(codePoint, pixels, palette::soft));
  button->setIconSize(QSize(pixels, pixels));
}

QIcon glyphIcon(const UiMetrics& metrics, char32_t codePoint, double size, const QColor& color) {
  return glyphIconPx(codePoint, metrics.px(size), color);
}

}  // namespace tovrin::app
