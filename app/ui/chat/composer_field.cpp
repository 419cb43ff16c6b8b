/*
 * Paints the field's ground, then its hint, and leaves the text and caret to QPlainTextEdit. The
 * shaped hint is kept in hintLayout_ and built lazily by drawHint(): a new hint or a font, style
 * or direction change drops it, and a viewport of another size makes the next paint rebuild it.
 * hintBox_, hintRect_ and hintClipped_ describe that layout and mean nothing without it.
 */
#include "app/ui/chat/composer_field.h"

#include <QEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextLine>

#include <algorithm>
#include <cmath>

namespace tovrin::app {

ComposerField::ComposerField(QWidget* parent) : QPlainTextEdit(parent) {}

ComposerField::~ComposerField() = default;

void ComposerField::setHint(const QString& hint) {
  if (hint == hint_) {
    return;
  }
  hint_ = hint;
  dropHintLayout();
  if (document()->isEmpty()) {
    viewport()->update();
  }
}

void ComposerField::setGround(const std::optional<QColor>& ground) {
  if (ground == ground_) {
    return;
  }
  ground_ = ground;
  // Opaque tells Qt that paintEvent() covers the exposed pixels itself, so nothing behind is
  // painted first; that holds only while there is a ground to fill.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent, ground_.has_value());
  viewport()->update();
}

void ComposerField::dropHintLayout() {
  hintLayout_.reset();
}

void ComposerField::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange ||
      event->type() == QEvent::StyleChange) {
    dropHintLayout();
  }
  QPlainTextEdit::changeEvent(event);
}

void ComposerField::paintEvent(QPaintEvent* event) {
  if (ground_) {
    // The temporary painter ends with this statement, as drawHint() and the base class each open
    // their own on the viewport.
    QPainter(viewport()).fillRect(event->rect(), *ground_);
  }
  // Drawn first, under the caret, as the edit's own placeholder is.
  if (!hint_.isEmpty() && document()->isEmpty()) {
    const QTextBlock first = document()->firstBlock();
    // Text still being composed by an input method is not in the document, so isEmpty() alone
    // would leave the hint showing under it.
    if (!first.layout() || first.layout()->preeditAreaText().isEmpty()) {
      drawHint(event->rect());
    }
  }
  QPlainTextEdit::paintEvent(event);
}

void ComposerField::drawHint(const QRect& exposed) {
  QPainter painter(viewport());
  const int margin = static_cast<int>(document()->documentMargin());
  const QRectF box = QRectF(viewport()->rect()).adjusted(margin, margin, 0, 0);
  if (!hintLayout_ || box.size() != hintBox_) {
    // Lines as QPainter::drawText(box, AlignTop | TextWordWrap) sets them: wrapped at the box's
    // width, each on a whole pixel, the font's leading between them.
    QString text = hint_;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    hintLayout_ = std::make_unique<QTextLayout>(text, painter.font(), viewport());
    QTextOption option;
    option.setTextDirection(layoutDirection());
    option.setWrapMode(QTextOption::WordWrap);
    hintLayout_->setTextOption(option);
    hintLayout_->setCacheEnabled(true);
    const qreal leading = painter.fontMetrics().leading();
    qreal height = -leading;
    qreal width = 0;
    hintLayout_->beginLayout();
    for (QTextLine line = hintLayout_->createLine(); line.isValid(); line = hintLayout_->createLine()) {
      line.setLineWidth(std::max<qreal>(0, box.width()));
      height = std::ceil(height + leading);
      line.setPosition(QPointF(0, height));
      height += line.ascent() + line.descent();
      width = std::max(width, line.naturalTextWidth());
      if (height >= box.height()) {
        break;
      }
    }
    hintLayout_->endLayout();
    hintBox_ = box.size();
    hintRect_ = QRectF(box.topLeft(), QSizeF(width, height));
    hintClipped_ = !box.contains(hintRect_);
  }
  painter.setClipRect(exposed);
  if (hintClipped_) {
    painter.setClipRect(box, Qt::IntersectClip);
  }
  painter.setPen(palette().color(QPalette::PlaceholderText));
  for (int i = 0; i < hintLayout_->lineCount(); ++i) {
    const QTextLine line = hintLayout_->lineAt(i);
    // Right-to-left lines are pushed to the right edge: a 150 wide line in a 196 wide box starts
    // at 46.
    const qreal x = layoutDirection() == Qt::RightToLeft ? box.width() - line.horizontalAdvance() : 0;
    line.draw(&painter, box.topLeft() + QPointF(x, 0));
  }
}

}  // namespace tovrin::app
