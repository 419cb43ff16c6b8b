/*
 * Stacks the lines of an unsent item from top to bottom and draws them. measure() walks down with
 * y, keeps a box for each thing present, appends the pressable areas to row.hits and sets the
 * row's height. paint() draws from those stored boxes and from the status text kept with them, so
 * measure() must have run for the same item and width.
 */
#include "app/ui/chat/outbox_row_layout.h"

#include <QFontMetricsF>
#include <QPainter>

#include "app/l10n/app_localizations.h"
#include "app/l10n/formatting.h"
#include "app/outbox/send_outbox.h"
#include "app/state/pending_image.h"
#include "app/state/voice_clock.h"
#include "app/ui/chat/outbox_status.h"

namespace tovrin::app {

using namespace rowlook;

namespace {

constexpr double kThumb = 72;

}  // namespace

void OutboxRowLayout::measure(ChatListView::Row& row, const RowContext& c) {
  const auto& out = std::get<OutboxRow>(row.row);
  const OutboxItem& item = *out.item;
  const AppLocalizations& t = c.texts;
  const QFontMetricsF fm(c.font);
  // Without a canGiveUp callback the user may give up each item.
  const bool canGiveUp = c.model.canGiveUp ? c.model.canGiveUp(item) : true;
  const double left = kSide + kLeftColumn;
  const double right = c.width - kSide;
  // Leaves room for the line with the user's name, which paint() draws at 8.
  double y = 8 + kLine1;
  // The object can be measured again, so boxes of lines the item no longer has must go first.
  voiceLine_.reset();
  text_.reset();
  thumbs_.clear();
  status_.reset();
  buttons_.clear();
  if (item.kind == OutboxKind::voice) {
    voiceLine_ = QRectF(left, y, right - left, kSmallLine);
    y += kSmallLine;
  }
  if (const ClientMsgSend* send = item.send(); send && !send->content.isEmpty()) {
    text_ = fm.boundingRect(QRectF(left, y, right - left, 10000), Qt::TextWordWrap, send->content);
    y += text_->height();
  }
  const QList<PendingImagePtr> images = item.extra.value<QList<PendingImagePtr>>();
  if (!images.isEmpty()) {
    double x = left;
    double line = y;
    for (qsizetype i = 0; i < images.size(); ++i) {
      // The second condition keeps the first tile of a line in place even when the column is
      // narrower than a tile. In a column of 240, tiles start at 0, 76 and 152, and the fourth
      // wraps.
      if (x + kThumb > right && x > left) {
        x = left;
        line += kThumb + 4;
      }
      thumbs_.append(QRectF(x, line, kThumb, kThumb));
      x += kThumb + 4;
    }
    const int perLine = std::max(1, static_cast<int>((right - left) / (kThumb + 4)));
    // Rounds the number of lines up: 5 images at 3 per line give (5 + 2) / 3 = 2 lines, so 152.
    y += ((images.size() + perLine - 1) / perLine) * (kThumb + 4);
  }
  if (const std::optional<QString> status = outboxStatus(t, item, canGiveUp)) {
    status_ = QRectF(left, y, right - left, kSmallLine);
    statusText_ = *status;
    statusIsError_ = outboxStatusIsError(item, canGiveUp);
    // This hit has a key but no action.
    row.hits.append(hit(idKey("outbox-status-", out.n), *status_, std::nullopt));
    y += kSmallLine;
  }
  if (item.state == OutboxState::held || item.state == OutboxState::refused) {
    double x = left;
    // The same box serves for the press and the drawing, so both stay in step. A label 50 wide
    // gets a box of 66, and the next button starts 74 further on.
    auto button = [&](const char* prefix, TextKey label, ListAction::Kind kind) {
      const double w = fm.horizontalAdvance(t.text(label)) + 16;
      const QRectF box(x, y + 2, w, 24);
      row.hits.append(hit(idKey(prefix, out.n), box, actionOf(kind, out.n)));
      buttons_.append({box, label});
      x += w + 8;
    };
    // Only a held item can be retried; a refused one can at most be edited or discarded, and
    // editing is for messages alone.
    if (item.state == OutboxState::held) {
      button("outbox-retry-", TextKey::chatTryAgainLabel, ListAction::Kind::outboxRetry);
    }
    if (item.kind == OutboxKind::message && canGiveUp) {
      button("outbox-edit-", TextKey::chatEditLabel, ListAction::Kind::outboxEdit);
    }
    if (canGiveUp) {
      button("outbox-discard-", TextKey::chatDiscardLabel, ListAction::Kind::outboxDiscard);
    }
    y += 28;
  }
  row.height = y + 4;
}

void OutboxRowLayout::paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const {
  const OutboxItem& item = *std::get<OutboxRow>(row.row).item;
  const AppLocalizations& t = c.texts;
  const QFontMetricsF fm(c.font);
  const double left = kSide + kLeftColumn;
  const double right = c.width - kSide;
  paintAvatar(painter, QPointF(kSide, 8), AvatarLook{c.model.myName, static_cast<int>(kAvatar), false, false, {}},
              QImage());
  painter.setPen(kBright);
  painter.drawText(QRectF(left, 8, right - left, kLine1), Qt::AlignLeft | Qt::AlignVCenter,
                   fm.elidedText(c.model.myName, Qt::ElideRight, right - left));
  painter.setPen(kGrey);
  if (voiceLine_) {
    painter.drawText(*voiceLine_, Qt::AlignLeft,
                     t.text(TextKey::chatVoiceMessageText, clock(item.durationMs.value_or(0))));
  }
  if (text_) {
    // text_ is set only when send() gave a message with content, which is what makes this
    // dereference valid.
    painter.drawText(*text_, Qt::TextWordWrap, item.send()->content);
  }
  painter.setOpacity(0.6);
  for (const QRectF& thumb : thumbs_) {
    painter.setBrush(kPanel);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(thumb, 6, 6);
  }
  // The dimming is for the thumbnails only; without this reset the status and buttons would fade
  // too.
  painter.setOpacity(1);
  if (status_) {
    painter.setPen(statusIsError_ ? kRed : kGrey);
    painter.drawText(*status_, Qt::AlignLeft | Qt::AlignVCenter, statusText_);
  }
  painter.setPen(kMint);
  for (const Button& button : buttons_) {
    painter.drawText(button.box, Qt::AlignCenter, t.text(button.label));
  }
}

}  // namespace tovrin::app
