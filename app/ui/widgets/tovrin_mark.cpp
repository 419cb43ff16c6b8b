/*
 * Draws the logo from vector shapes and stacks it over the brand name. The painting function works
 * in any painter and box, and the mark widget simply hands it its own rectangle. The wordmark
 * builds its children once, then restyle sizes them, at construction and again whenever the
 * metrics change.
 */
#include "app/ui/widgets/tovrin_mark.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

void paintTovrinMark(QPainter& painter, const QRectF& box) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  // The shapes below are given on a 64 × 64 grid; a box of 128 × 32 scales them by 2 across and
  // 0.5 down.
  painter.scale(box.width() / 64.0, box.height() / 64.0);
  QPainterPath square;
  square.addRoundedRect(QRectF(0, 0, 64, 64), 17, 17);
  painter.fillPath(square, palette::mint);
  const QPolygonF bolt{{33.75, 14.5}, {16.25, 35.5}, {32, 35.5}, {30.25, 49.5}, {47.75, 28.5}, {32, 28.5}};
  painter.setBrush(palette::page);
  // The outline has the fill's colour, so it thickens the bolt by 1.4 units all round, and the
  // round joins soften its corners.
  QPen pen(palette::page, 2.8);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.drawPolygon(bolt);
  painter.restore();
}

void TovrinMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintTovrinMark(p, QRectF(rect()));
}

Wordmark::Wordmark(UiMetrics& metrics, double size, bool withMark, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), metrics_(metrics), size_(size), color_(color) {
  setObjectName(QStringLiteral("wordmark"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (withMark) {
    mark_ = new TovrinMark(this);
    mark_->setObjectName(QStringLiteral("tovrin-mark"));
    column->addWidget(mark_, 0, Qt::AlignHCenter);
    gap_ = new QWidget(this);
    column->addWidget(gap_);
  }
  text_ = plainLabel(QStringLiteral("Tovrin"), this);
  text_->setObjectName(QStringLiteral("wordmark-text"));
  text_->setAlignment(Qt::AlignHCenter);
  column->addWidget(text_, 0, Qt::AlignHCenter);
  restyle();
  connect(&metrics_, &UiMetrics::changed, this, [this] { restyle(); });
}

void Wordmark::restyle() {
  // The mark and the gap are created together, so one null check covers both.
  if (mark_) {
    // At scale 1 a size of 40 gives an edge of 74 and a gap of 14. Neither takes the text factor,
    // which enlarges only the name.
    const int edge = static_cast<int>(std::lround(metrics_.pxF(markEdge(size_))));
    mark_->setFixedSize(edge, edge);
    gap_->setFixedHeight(static_cast<int>(std::lround(metrics_.pxF(markGap(size_)))));
  }
  QFont f = brandFont(metrics_.fontPx(size_));
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.015 * size_ * metrics_.scale());
  text_->setFont(f);
  const QColor c = color_.value_or(palette::bright);
  text_->setStyleSheet(QStringLiteral("color: %1;").arg(c.name()));
  text_->setFixedHeight(static_cast<int>(std::lround(metrics_.fontPx(size_) * 1.15)));
}

}  // namespace tovrin::app
