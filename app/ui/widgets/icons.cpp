#include "app/ui/widgets/icons.h"

#include <QPainter>
#include <QPixmap>

#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

QString iconText(char32_t codePoint) {
  return QString::fromUcs4(&codePoint, 1);
}

QFont iconFont(const UiMetrics& metrics, double size) {
  QFont f(QString::fromLatin1(kIconFamily));
  f.setPixelSize(metrics.px(size));
  return f;
}

QIcon glyphIcon(const UiMetrics& metrics, char32_t codePoint, double size, const QColor& color) {
  const int edge = metrics.px(size);
  QPixmap pixmap(edge * 2, edge * 2);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(color);
  p.setFont(iconFont(metrics, size));
  p.drawText(QRect(0, 0, edge, edge), Qt::AlignCenter, iconText(codePoint));
  p.end();
  return QIcon(pixmap);
}

}  // namespace tovrin::app
