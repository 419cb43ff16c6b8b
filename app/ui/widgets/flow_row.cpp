/*
 * Lays items out from left to right and starts a new line when the next one would pass the given
 * width. arrange() serves both measuring and placing, so the two agree. setGeometry() records the
 * width and the size hints report the height it needs, so a new width can cost a second layout
 * pass.
 */
#include "app/ui/widgets/flow_row.h"

#include <QWidget>

#include <algorithm>

namespace tovrin::app {

FlowRow::FlowRow(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowRow::~FlowRow() {
  // Deletes the layout items the row holds; the widgets behind them belong to their parent widget.
  while (QLayoutItem* item = FlowRow::takeAt(0))
    delete item;
}

QLayoutItem* FlowRow::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

void FlowRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  if (rect.width() != width_) {
    width_ = rect.width();
    // Another line count changes the row's height: the parents lay out once more.
    if (arrange(QRect(0, 0, width_, 0), false) != shownHeight_)
      invalidate();
  }
  arrange(rect, true);
}

QSize FlowRow::sizeHint() const {
  int width = 0;
  for (const QLayoutItem* item : items_) {
    if (!item->isEmpty())
      width += (width > 0 ? spacing_ : 0) + item->sizeHint().width();
  }
  return {width, height()};
}

QSize FlowRow::minimumSize() const {
  int width = 0;
  for (const QLayoutItem* item : items_) {
    if (!item->isEmpty())
      width = std::max(width, item->sizeHint().width());
  }
  return {width, height()};
}

int FlowRow::arrange(const QRect& rect, bool place) const {
  int x = rect.x();
  int y = rect.y();
  int line = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty())
      continue;
    const QSize s = item->sizeHint();
    // With width 100 and spacing 4, a 60 px item leaves x at 64; a 40 px item would end at 104, so
    // it wraps. The first test keeps an overwide item from leaving an empty line above itself.
    if (x > rect.x() && x + s.width() > rect.x() + rect.width()) {
      x = rect.x();
      y += line + spacing_;
      line = 0;
    }
    if (place)
      item->setGeometry(QRect(QPoint(x, y), s));
    x += s.width() + spacing_;
    line = std::max(line, s.height());
  }
  return y + line - rect.y();
}

int FlowRow::height() const {
  // Until a width is known, everything counts as one line. The result is remembered so that
  // setGeometry() can tell whether the parents were given another height.
  shownHeight_ = arrange(QRect(0, 0, width_ > 0 ? width_ : QWIDGETSIZE_MAX, 0), false);
  return shownHeight_;
}

}  // namespace tovrin::app
