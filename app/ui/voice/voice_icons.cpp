/*
 * Paints a glyph of the icon font, centred on a transparent square, and wraps the picture as an
 * icon.
 */
#include "app/ui/voice/voice_icons.h"

#include <QPainter>
#include <QPixmap>

#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

QIcon glyphIcon(const UiMetrics& metrics, char32_t codePoint, double size, const QColor& color) {
  // Two units wider than the glyph: size 16 gives px(18).
  const int edge = metrics.px(size + 2);
  QPixmap pix(edge, edge);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setFont(iconFont(metrics, size));
  p.setPen(color);
  p.drawText(QRect(0, 0, edge, edge), Qt::AlignCenter, iconText(codePoint));
  return QIcon(pix);
}

}  // namespace tovrin::app
