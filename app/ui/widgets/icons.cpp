#include "app/ui/widgets/icons.h"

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

}  // namespace tovrin::app
