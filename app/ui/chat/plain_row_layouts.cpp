/*
 * Measures and paints the chat list rows that hold no message. Each measure sets the row's height
 * and, where a piece needs a key, a tip or an action, adds a hit box; the matching paint draws at
 * fixed offsets or from rectangles the measure stored. A row must therefore be measured again
 * after its state or the width changes, before it is painted.
 */
#include "app/ui/chat/plain_row_layouts.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QPainter>

#include "app/l10n/app_localizations.h"
#include "app/l10n/formatting.h"

namespace tovrin::app {

using namespace rowlook;

void TopRowLayout::measure(ChatListView::Row& row, const RowContext& c) {
  const double width = c.width;
  switch (row.top) {
    case TopRow::failed: {
      row.height = 64;
      // 10 px of room on each side of the label: a 60 px label gives an 80 px button, which in a
      // 400 px row starts at x = 160.
      const double w = QFontMetricsF(c.font).horizontalAdvance(c.texts.text(TextKey::chatTryAgainLabel)) + 20;
      retry_ = QRectF((width - w) / 2, 30, w, 26);
      row.hits.append(hit(QStringLiteral("retry-history"), retry_, actionOf(ListAction::Kind::retryHistory, 0)));
      return;
    }
    case TopRow::loading:
      row.height = 40;
      row.hits.append(hit(QStringLiteral("history-spinner"), QRectF(width / 2 - 10, 10, 20, 20), std::nullopt));
      return;
    // With no hit box here and no branch in paint, this state is an empty 1 px row.
    case TopRow::more:
      row.height = 1;
      return;
    case TopRow::start:
      row.height = 36;
      row.hits.append(hit(QStringLiteral("chat-start"), QRectF(0, 0, width, 36), std::nullopt));
      return;
    case TopRow::empty:
      row.height = 150;
      row.hits.append(hit(QStringLiteral("chat-empty"), QRectF(0, 0, width, 150), std::nullopt));
      return;
  }
}

void TopRowLayout::paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const {
  const double width = c.width;
  const AppLocalizations& t = c.texts;
  if (row.top == TopRow::failed) {
    painter.setPen(kRed);
    painter.drawText(QRectF(0, 6, width, 20), Qt::AlignHCenter, t.text(TextKey::messagesLoadFailedLine));
    painter.setPen(kMint);
    painter.drawText(retry_, Qt::AlignCenter, t.text(TextKey::chatTryAgainLabel));
  } else if (row.top == TopRow::loading) {
    painter.setPen(QPen(kGrey, 2));
    // Qt counts arc angles in sixteenths of a degree, so this is three quarters of a circle.
    painter.drawArc(QRectF(width / 2 - 8, 12, 16, 16), 0, 270 * 16);
  } else if (row.top == TopRow::start) {
    painter.setPen(kGrey);
    painter.drawText(QRectF(kSide, 8, width - 2 * kSide, 20), Qt::AlignLeft,
                     t.text(TextKey::chatStartText, c.model.channelName));
  } else if (row.top == TopRow::empty) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kPanel);
    painter.drawEllipse(QRectF(kSide, 16, 48, 48));
    painter.setPen(kMint);
    painter.drawText(QRectF(kSide, 16, 48, 48), Qt::AlignCenter, QStringLiteral("#"));
    QFont big = c.font;
    big.setPixelSize(22);
    big.setBold(true);
    painter.setFont(big);
    painter.setPen(kBright);
    painter.drawText(QRectF(kSide, 72, width - 2 * kSide, 30), Qt::AlignLeft,
                     t.text(TextKey::chatWelcomeText, c.model.channelName));
    // Back to the row's font, or the last line would be drawn in 22 px bold too.
    painter.setFont(c.font);
    painter.setPen(kGrey);
    painter.drawText(QRectF(kSide, 108, width - 2 * kSide, 20), Qt::AlignLeft, t.text(TextKey::chatSayHiLabel));
  }
}

void DayRowLayout::measure(ChatListView::Row& row, const RowContext& c) {
  const auto& day = std::get<DayRow>(row.row);
  row.height = 32;
  label_ = dayLabel(c.texts, day.day, QDateTime::currentDateTime());
  const double w = QFontMetricsF(c.font).horizontalAdvance(label_);
  const QString full = fullDate(c.texts, day.day);
  box_ = QRectF((c.width - w) / 2, 8, w, 16);
  // The tip gives the full date when the label says something else; a label equal to it gets no
  // tip.
  row.hits.append(hit(idKey("day-label-", day.id), box_, std::nullopt, false, label_ == full ? QString() : full));
}

void DayRowLayout::paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const {
  // A list left open past midnight: "today" has become "yesterday" since the row was measured.
  const QString label = dayLabel(c.texts, std::get<DayRow>(row.row).day, QDateTime::currentDateTime());
  // A copy, because paint is const: a changed label is centred anew at its own width, while box_
  // keeps the measured place.
  QRectF box = box_;
  if (label != label_) {
    const double w = QFontMetricsF(c.font).horizontalAdvance(label);
    box = QRectF((c.width - w) / 2, box_.top(), w, box_.height());
  }
  painter.setPen(kLine);
  // The lines stop 8 px short of the label: around an 80 px label in a 400 px row they run from 16
  // to 152 and from 248 to 384.
  painter.drawLine(QPointF(kSide, 16), QPointF(box.left() - 8, 16));
  painter.drawLine(QPointF(box.right() + 8, 16), QPointF(c.width - kSide, 16));
  painter.setPen(kGrey);
  painter.drawText(box, Qt::AlignCenter, label);
}

void NewRowLayout::measure(ChatListView::Row& row, const RowContext& c) {
  row.height = 24;
  label_ = c.texts.text(TextKey::chatNewLabel);
  const double w = QFontMetricsF(c.font).horizontalAdvance(label_) + 12;
  // The chip ends at the right margin: a 30 px label in a 400 px row gives a 42 px chip from 342
  // to 384.
  chip_ = QRectF(c.width - kSide - w, 3, w, 18);
}

void NewRowLayout::paint(QPainter& painter, const ChatListView::Row&, const RowContext&) const {
  painter.setPen(kMint);
  painter.drawLine(QPointF(kSide, 12), QPointF(chip_.left(), 12));
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kMint);
  painter.drawRoundedRect(chip_, 9, 9);
  painter.setPen(kDarkText);
  painter.drawText(chip_, Qt::AlignCenter, label_);
}

void SpacerRowLayout::measure(ChatListView::Row& row, const RowContext&) {
  row.height = ChatListView::kEndSpacerPx;
}

}  // namespace tovrin::app
