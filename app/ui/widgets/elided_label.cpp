/*
 * Fits plain text onto a single line and into tooltips. The label keeps its full text and works
 * out the cut form at each paint, so a resize needs no stored state. Measuring and painting both
 * go through singleLine(), which keeps the measured width true to what is drawn.
 */
#include "app/ui/widgets/elided_label.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextDocument>

#include <algorithm>

namespace tovrin::app {

// Breaks are replaced one for one, so the length stays the same and "\r\n" becomes two spaces.
QString singleLine(QString text) {
  for (QChar& c : text) {
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator) {
      c = QLatin1Char(' ');
    }
  }
  return text;
}

QString elidedLine(const QFontMetrics& metrics, const QString& text, int width) {
  return metrics.elidedText(singleLine(text), Qt::ElideRight, std::max(0, width));
}

QString elidedLine(const QFontMetricsF& metrics, const QString& text, qreal width) {
  return metrics.elidedText(singleLine(text), Qt::ElideRight, std::max<qreal>(0, width));
}

QString plainToolTip(const QString& text) {
  // Qt shows a tooltip that looks like markup as markup; such a text goes as rich text made from
  // the plain text, which shows every character as typed. Any other text stays as it is.
  if (!Qt::mightBeRichText(text)) {
    return text;
  }
  return QStringLiteral("<qt>") + Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) + QStringLiteral("</qt>");
}

void setPlainToolTip(QWidget* widget, const QString& text) {
  widget->setToolTip(plainToolTip(text));
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Ignored lets a layout make the label narrower than its text, which is what brings the ellipsis
  // into play.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm(font());
  const QMargins m = contentsMargins();
  // Asks for room for the whole text: 100 px of text with a margin of 2 and no contents margins
  // gives a width of 104.
  return {fm.horizontalAdvance(singleLine(text())) + m.left() + m.right() + 2 * margin(),
          fm.height() + m.top() + m.bottom() + 2 * margin()};
}

QSize ElidedLabel::minimumSizeHint() const {
  return {0, sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.setFont(font());
  // Takes off the same margins that sizeHint() adds; otherwise text given exactly its hinted width
  // would be cut.
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
  painter.drawText(area, (horizontal ? horizontal : Qt::AlignLeft) | Qt::AlignVCenter,
                   elidedLine(fontMetrics(), text(), area.width()));
}

}  // namespace tovrin::app
