/*
 * Measures a string by laying it out as a single unwrapped line in the view's font and direction,
 * without touching the view.
 */
#include "app/ui/widgets/text_width.h"

#include <QTextLayout>
#include <QWidget>

namespace tovrin::app {

double textWidth(const QWidget& view, const QString& text) {
  QTextLayout layout(text, view.font());
  QTextOption option;
  option.setTextDirection(view.layoutDirection());
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  // The natural width is that of the text itself, not of the line's box.
  return line.isValid() ? line.naturalTextWidth() : 0.0;
}

}  // namespace tovrin::app
