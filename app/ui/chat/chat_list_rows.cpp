// Measuring and painting the rows of the chat list: message rows, dividers, outbox rows and the
// top row. Measuring a row fixes its height for a width and the boxes of its keyed pieces;
// painting reads only what measuring left.

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <cmath>

#include "app/chat/send_outbox.h"
#include "app/copy/message_text.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/formatting.h"
#include "app/state/format_parts.h"
#include "app/state/pending_image.h"
#include "app/state/voice_clock.h"
#include "app/state/voice_player.h"
#include "app/ui/chat/attachment_view.h"
#include "app/ui/chat/chat_list_row.h"
#include "app/ui/chat/outbox_status.h"
#include "app/ui/chat/voice_note_view.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

namespace {

const QColor& kMint = palette::mint;
const QColor& kAmber = palette::amber;
const QColor& kRed = palette::error;
const QColor& kGrey = palette::dim;
const QColor kBright(0xE8, 0xEB, 0xF0);
const QColor& kSoft = palette::soft;
const QColor kPanel(0x1A, 0x1E, 0x24);
const QColor kLine(0x2A, 0x2F, 0x37);
const QColor& kDarkText = palette::page;

// Lengths are in the list's own units, before the view's scale. Message text starts at 16 + 36 =
// 52, which leaves 8 beside an avatar that ends at 16 + 28 = 44.
constexpr double kSide = 16;
constexpr double kLeftColumn = 36;
constexpr double kAvatar = 28;
constexpr double kLine1 = 20;
constexpr double kSmallLine = 18;
constexpr double kChipGap = 4;
constexpr double kActW = 28;
constexpr double kActH = 22;
constexpr double kThumb = 72;
constexpr double kVoiceButton = 28;
constexpr double kVoiceBubbleH = 36;

// Gives reply-42 for the prefix reply- and the id 42. Painting finds its boxes by the same keys,
// so a prefix changed on one side only makes the lookup come up empty.
QString idKey(const char* prefix, qint64 id) {
  return QLatin1String(prefix) + QString::number(id);
}

// A hit without an action is still worth listing, because painting looks up its box by key.
// barOnly marks the pieces that are drawn only while the row is hovered.
ChatListView::Hit mk(const QString& key, QRectF rect, std::optional<ListAction> action = std::nullopt,
                     bool barOnly = false, QString tip = {}) {
  ChatListView::Hit hit;
  hit.key = key;
  hit.rect = rect;
  hit.action = std::move(action);
  hit.barOnly = barOnly;
  hit.tip = std::move(tip);
  return hit;
}

ListAction actionOf(ListAction::Kind kind, qint64 id) {
  ListAction a;
  a.kind = kind;
  a.id = id;
  return a;
}

}  // namespace

// Walks down the row with y as the running top, adding a hit for each piece, and the final y
// becomes the height. Boxes are relative to the row's own corner, so scrolling leaves them valid.
// paintRow works out a few positions again, such as the outbox text, so a change of spacing there
// has to be made in both.
void ChatListView::measure(qsizetype index, double width) {
  Row& row = *items_.at(index);
  row.hits.clear();
  // Set before the early returns below, so that each kind of row counts as measured for this
  // width.
  row.width = width;
  const QFontMetricsF fm(font());
  const AppLocalizations& t = texts_;
  switch (row.kind) {
    case Row::Kind::spacer:
      row.height = kEndSpacerPx;
      return;
    case Row::Kind::top: {
      switch (row.top) {
        case TopRow::failed: {
          row.height = 64;
          // The button is 20 wider than its label, 10 on each side, and centred in the row.
          const double w = fm.horizontalAdvance(t.text(TextKey::chatTryAgainLabel)) + 20;
          row.hits.append(mk(QStringLiteral("retry-history"), QRectF((width - w) / 2, 30, w, 26),
                             actionOf(ListAction::Kind::retryHistory, 0)));
          return;
        }
        case TopRow::loading:
          row.height = 40;
          // Leaves a margin of 2 around the 16 by 16 arc that paintRow draws at the same centre.
          row.hits.append(mk(QStringLiteral("history-spinner"), QRectF(width / 2 - 10, 10, 20, 20), std::nullopt));
          return;
        case TopRow::more:
          // Nothing is painted for this state, but the row still takes up one pixel.
          row.height = 1;
          return;
        case TopRow::start:
          row.height = 36;
          row.hits.append(mk(QStringLiteral("chat-start"), QRectF(0, 0, width, 36), std::nullopt));
          return;
        case TopRow::empty:
          row.height = 150;
          row.hits.append(mk(QStringLiteral("chat-empty"), QRectF(0, 0, width, 150), std::nullopt));
          return;
      }
      return;
    }
    case Row::Kind::day: {
      const auto& day = std::get<DayRow>(row.row);
      row.height = 32;
      const QString label = dayLabel(t, day.day, QDateTime::currentDateTime());
      const double w = fm.horizontalAdvance(label);
      const QString full = fullDate(t, day.day);
      // The tip gives the full date, and stays empty when the label already is the full date. A
      // label 80 wide in a row of 400 starts at 160.
      row.hits.append(mk(idKey("day-label-", day.id), QRectF((width - w) / 2, 8, w, 16), std::nullopt, false,
                         label == full ? QString() : full));
      return;
    }
    case Row::Kind::fresh:
      row.height = 24;
      return;
    case Row::Kind::outbox: {
      const auto& out = std::get<OutboxRow>(row.row);
      const OutboxItem& item = *out.item;
      // paintRow uses the same default for a missing callback. The two must agree, since the
      // answer shapes both the buttons and the status line.
      const bool canGiveUp = model_.canGiveUp ? model_.canGiveUp(item) : true;
      const double left = kSide + kLeftColumn;
      const double right = width - kSide;
      // Starts at 28, below the top margin of 8 and the name line of 20.
      double y = 8 + kLine1;
      if (item.kind == OutboxKind::voice) {
        y += kSmallLine;
      }
      if (const ClientMsgSend* send = item.send(); send && !send->content.isEmpty()) {
        // The height of 10000 is only a bound that text is not expected to reach, so the width
        // alone decides the wrapping. paintRow makes the same call to get the same box.
        const QRectF box = fm.boundingRect(QRectF(left, y, right - left, 10000), Qt::TextWordWrap, send->content);
        y += box.height();
      }
      const QList<PendingImagePtr> images = item.extra.value<QList<PendingImagePtr>>();
      if (!images.isEmpty()) {
        // Each thumbnail takes 76 with its gap. A width of 400 holds 5 per line, so 12 images need
        // (12 + 4) / 5 = 3 lines, 228 high. The minimum of one keeps a very narrow row from
        // dividing by zero.
        const int perLine = std::max(1, static_cast<int>((right - left) / (kThumb + 4)));
        y += ((images.size() + perLine - 1) / perLine) * (kThumb + 4);
      }
      const std::optional<QString> status = outboxStatus(t, item, canGiveUp);
      // The hit exists only when there is a status, and paintRow takes its presence as the sign to
      // draw the line.
      if (status) {
        row.hits.append(mk(idKey("outbox-status-", out.n), QRectF(left, y, right - left, kSmallLine), std::nullopt));
        y += kSmallLine;
      }
      // Only these two states offer buttons. A held message that can be given up gets all three,
      // while a refused voice item that can be given up gets only discard.
      if (item.state == OutboxState::held || item.state == OutboxState::refused) {
        double x = left;
        // Adds a button at x and moves x past it, so the order of the calls is the order on
        // screen. A label 40 wide makes a box of 56, and the next button starts 64 further right.
        auto button = [&](const char* prefix, TextKey label, ListAction::Kind kind) {
          const double w = fm.horizontalAdvance(t.text(label)) + 16;
          row.hits.append(mk(idKey(prefix, out.n), QRectF(x, y + 2, w, 24), actionOf(kind, out.n)));
          x += w + 8;
        };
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
      return;
    }
    case Row::Kind::message:
      break;
  }

  const auto& msgRow = std::get<MsgRow>(row.row);
  const Message& m = msgRow.message;
  const qint64 id = m.id;
  // Kept on the row so that painting follows the state the hits were made for. paintRow
  // dereferences the confirm and cancel boxes, which exist only when this was set during
  // measuring.
  row.confirming = model_.confirmDelete == id;
  const double left = kSide + kLeftColumn;
  const double right = width - kSide;
  // A floor for very narrow views: a width of 80 would leave only 12 for the text, and the layout
  // gets 40 instead.
  const double inner = std::max(40.0, right - left);
  // The first message of a group gets more space above it; the ones that follow sit close to it.
  double y = msgRow.head ? 8 : 2;
  if (msgRow.head) {
    const QString name = model_.nicknameOf ? model_.nicknameOf(m.authorId).value_or(m.author) : m.author;
    // The name may take up to 70 percent of the line, 350 of 500, and the time starts 8 after it.
    // paintRow elides the name to the same share.
    const double nameW = std::min(inner * 0.7, fm.horizontalAdvance(name));
    // When a nickname is shown, the tip tells the author's own name; otherwise there is no tip.
    row.hits.append(mk(idKey("head-", id), QRectF(left, y, inner, kLine1), std::nullopt, false,
                       name != m.author ? m.author : QString()));
    const QString time = clock(t, _local(m.createdAt));
    row.hits.append(mk(idKey("time-", id), QRectF(left + nameW + 8, y, fm.horizontalAdvance(time), kLine1),
                       std::nullopt, false, fullTime(t, _local(m.createdAt))));
    y += kLine1;
  } else {
    const QString time = clock(t, _local(m.createdAt));
    // Without a head line the time goes into the left column, where a head row has its avatar, and
    // is drawn only on hover.
    row.hits.append(mk(idKey("time-", id), QRectF(kSide, y, kLeftColumn - 2, kLine1), std::nullopt, true,
                       fullTime(t, _local(m.createdAt))));
  }
  if (m.pin) {
    row.hits.append(mk(idKey("pinned-", id), QRectF(left, y, inner, kSmallLine), std::nullopt));
    y += kSmallLine;
  }
  if (m.reply) {
    // Pressing the quote makes sense only when the quoted message can be found. Otherwise the box
    // stays without an action, so the excerpt is still painted.
    const bool loaded = model_.messageById && model_.messageById(m.reply->id).has_value();
    row.hits.append(
        mk(idKey("quote-", id), QRectF(left, y + 1, inner, kLine1),
           loaded ? std::optional<ListAction>(actionOf(ListAction::Kind::quote, m.reply->id)) : std::nullopt));
    y += kLine1 + 2;
  }
  if (!m.content.isEmpty()) {
    // The text layout is kept when the row is measured again for another width, and only the
    // wrapping is redone. It keeps the content it was made with, so new content shows only after
    // row.text has been dropped.
    if (!row.text) {
      row.text = std::make_unique<MessageTextLayout>(m.content, model_.mentionLookup, model_.me, m.editedAt.has_value(),
                                                     QLatin1Char(' ') + t.text(TextKey::chatEditedLabel),
                                                     revealed_.value(id), font());
    }
    row.textTop = y;
    row.textLeft = left;
    // The wrapping has to be settled before blocks and targets are read. Their boxes are relative
    // to the text's own corner, hence the shift by left and y.
    const double h = row.text->layout(inner);
    for (const MessageTextLayout::Block& block : row.text->blocks()) {
      row.hits.append(mk(block.hidden ? QStringLiteral("code-block-hidden") : QStringLiteral("code-block"),
                         block.box.translated(left, y)));
    }
    int links = 0;
    int mentions = 0;
    for (const MessageTextLayout::Target& target : row.text->targets()) {
      // A target that wraps over two lines has two boxes, and both get the same key and action,
      // because the counters move on only after the last box. The second link of message 7 gives
      // two hits called link-7-1.
      for (const QRectF& box : target.boxes) {
        Hit hit;
        hit.rect = box.translated(left, y);
        switch (target.kind) {
          case MessageTextLayout::Target::Kind::link:
            hit.key = QStringLiteral("link-%1-%2").arg(id).arg(links);
            // Filled by position, so it depends on the field order of ListAction: kind, id, emoji,
            // url, key, fraction.
            hit.action = ListAction{ListAction::Kind::link, id, {}, target.url, {}, 0};
            break;
          case MessageTextLayout::Target::Kind::mention:
            hit.key = QStringLiteral("mention-%1-%2").arg(id).arg(mentions);
            // Here the id is the mentioned user, not the message.
            hit.action = actionOf(ListAction::Kind::mention, target.user);
            break;
          case MessageTextLayout::Target::Kind::spoiler:
            hit.key = QStringLiteral("spoiler-%1-%2").arg(id).arg(target.spoiler);
            // A spoiler asks nothing of the pane, so it has a number in place of an action.
            hit.spoiler = target.spoiler;
            break;
        }
        row.hits.append(hit);
      }
      links += target.kind == MessageTextLayout::Target::Kind::link ? 1 : 0;
      mentions += target.kind == MessageTextLayout::Target::Kind::mention ? 1 : 0;
    }
    y += h;
  }
  for (const Attachment& a : m.attachments) {
    y += 4;
    // Exactly this type is treated as a voice message. Audio of another type falls through to the
    // plain line at the end.
    if (a.mime == QLatin1String("audio/ogg")) {
      const QUrl url = model_.fileUri ? model_.fileUri(a.id) : QUrl();
      VoicePlayer* player = model_.voicePlayer;
      // With no player the note shrinks to one line of text; the key of this hit is what makes
      // paintAttachment draw that line.
      if (!player) {
        row.hits.append(mk(QLatin1String("voice-elsewhere-") + a.id, QRectF(left, y, inner, kSmallLine)));
        y += kSmallLine;
        continue;
      }
      // Measuring can run many times for one row, so the set lets each note be prepared only once.
      // A note with no valid address is not recorded, and a later measuring can still start it.
      if (!prepared_.contains(a.id) && url.isValid()) {
        prepared_.insert(a.id);
        auto task = player->prepare(a.id, url);  // downloads and decodes in the background
        Q_UNUSED(task);
      }
      const bool failed = player->failureOf(a.id).has_value();
      // This only picks the tip, which is fixed until the next measuring. The drawn symbol asks
      // the player again on each paint.
      const bool playing = player->current() == a.id && player->playing();
      // From the left: padding 8, button 28, gap 6, waveform, gap 12, a time column as wide as the
      // waveform, padding 12. That is 66 plus two waveform widths, or less when the row is
      // narrower.
      const double bubbleW = std::min(inner, 8 + kVoiceButton + 6 + kVoiceWaveWidth + 12 + kVoiceWaveWidth + 12);
      const QRectF bubble(left, y, bubbleW, kVoiceBubbleH);
      row.hits.append(mk(QLatin1String("voice-note-") + a.id, bubble));
      ListAction toggle = actionOf(ListAction::Kind::voiceToggle, id);
      toggle.key = a.id;
      toggle.url = url;
      const QRectF button(left + 8, y + (kVoiceBubbleH - kVoiceButton) / 2, kVoiceButton, kVoiceButton);
      // After a failure the button keeps its box, so it can be painted grey, but has no action to
      // press.
      row.hits.append(mk(QLatin1String("voice-play-") + a.id, button,
                         failed ? std::nullopt : std::optional<ListAction>(toggle), false,
                         t.text(playing ? TextKey::voicePauseTip : TextKey::voicePlayTip)));
      // Copied from the toggle to carry the same message id, attachment id and address; the
      // fraction stays 0 at this point.
      ListAction seek = toggle;
      seek.kind = ListAction::Kind::voiceSeek;
      Hit wave =
          mk(QLatin1String("voice-wave-") + a.id,
             QRectF(button.right() + 6, y + (kVoiceBubbleH - kVoiceWaveHeight) / 2, kVoiceWaveWidth, kVoiceWaveHeight),
             failed ? std::nullopt : std::optional<ListAction>(seek));
      wave.wave = true;
      row.hits.append(wave);
      const double timeLeft = wave.rect.right() + 12;
      // In a row too narrow for the full bubble the time column shrinks, down to zero rather than
      // to a negative width.
      row.hits.append(mk(QLatin1String("voice-time-") + a.id,
                         QRectF(timeLeft, y, std::max(0.0, bubble.right() - 12 - timeLeft), kVoiceBubbleH)));
      y += kVoiceBubbleH;
    } else if (a.mime.startsWith(QLatin1String("image/"))) {
      const QSizeF size = attachmentTileSize(a, inner);
      const QRectF tile(QPointF(left, y), size);
      row.hits.append(mk(QLatin1String("attachment-") + a.id, tile));
      ListAction open = actionOf(ListAction::Kind::openAttachment, id);
      open.key = a.id;
      open.url = model_.fileUri ? model_.fileUri(a.id) : QUrl();
      // Added even when there is no valid address, only without an action: paintAttachment
      // recognises a picture by this key and would otherwise draw it as an unknown attachment.
      row.hits.append(mk(QLatin1String("open-attachment-") + a.id, tile,
                         open.url.isValid() ? std::optional<ListAction>(open) : std::nullopt));
      y += size.height();
    } else {
      row.hits.append(mk(QLatin1String("attachment-") + a.id, QRectF(left, y, inner, kSmallLine)));
      y += kSmallLine;
    }
  }
  if (!m.reactions.isEmpty()) {
    const double chipH = model_.touch ? 32 : 24;
    double x = left;
    double chipsTop = y + 4;
    double lineY = chipsTop;
    for (const Reaction& r : m.reactions) {
      const QString label = r.emoji + QLatin1Char(' ') + QString::number(r.users.size());
      const double w = fm.horizontalAdvance(label) + 16;
      // Wraps before the chip that would pass the right edge. With 300 to fill, chips of 140, 140
      // and 60 start at 0 and 144, and the third would end at 348, so it opens a second line. A
      // chip wider than the row stays where it is when it is first, so no empty line appears.
      if (x + w > right && x > left) {
        x = left;
        lineY += chipH + kChipGap;
      }
      QStringList names;
      for (qint64 user : r.users) {
        // Without a name lookup the tip lists the user ids.
        names.append(model_.nameOf ? model_.nameOf(user) : QString::number(user));
      }
      ListAction toggle = actionOf(ListAction::Kind::toggleReaction, id);
      toggle.emoji = r.emoji;
      row.hits.append(mk(QStringLiteral("reaction-%1-%2").arg(id).arg(r.emoji), QRectF(x, lineY, w, chipH), toggle,
                         false, names.join(QStringLiteral(", "))));
      x += w + kChipGap;
    }
    // One box around all the chip lines: two lines of 24 with the gap of 4 make it 52 high.
    row.hits.append(mk(idKey("reactions-", id), QRectF(left, chipsTop, inner, lineY + chipH - chipsTop), std::nullopt));
    y = lineY + chipH + 2;
  }
  if (row.confirming) {
    const double labelW = fm.horizontalAdvance(t.text(TextKey::chatConfirmDeleteLabel));
    const double cancelW = fm.horizontalAdvance(t.text(TextKey::chatCancelLabel)) + 16;
    const double deleteW = fm.horizontalAdvance(t.text(TextKey::chatDeleteLabel)) + 16;
    // The question has no hit of its own. paintRow derives its place from the left edge of this
    // box, so the label width is added here.
    row.hits.append(mk(QStringLiteral("cancel-delete"), QRectF(left + labelW + 12, y + 2, cancelW, 24),
                       actionOf(ListAction::Kind::cancelDelete, id)));
    row.hits.append(mk(QStringLiteral("confirm-delete"), QRectF(left + labelW + 12 + cancelW + 8, y + 2, deleteW, 24),
                       actionOf(ListAction::Kind::confirmDelete, id)));
    y += 28;
  }
  y += 2;
  // A row without a head has its bar buttons ending at 0 + 2 + 22 = 24, so a pointer gets at least
  // that height. On touch the bar is never painted and the row may be lower.
  row.height = model_.touch ? y : std::max(24.0, y);
  // Made this late because the box spans the whole row and needs its final height. Painting reads
  // the presence of the hit instead of asking the callback again.
  if (model_.mentionsMe && model_.mentionsMe(m)) {
    row.hits.prepend(mk(idKey("mentioned-", id), QRectF(0, 0, width, row.height), std::nullopt));
  }
  // One key serves both the edited message and the one jumped to. Since paintRow looks only for
  // this hit, a changed highlight shows once the row has been measured again.
  if (model_.editing == id || model_.highlight == id) {
    row.hits.prepend(mk(QStringLiteral("editing-row"), QRectF(0, 0, width, row.height), std::nullopt));
  }
  // The hover bar, top right: Reply, React, Pin or Unpin, Edit, Delete, Copy text.
  const bool own = model_.edits && model_.me && m.authorId == *model_.me;
  struct Act {
    const char* prefix;
    ListAction::Kind kind;
    TextKey label;
    char32_t glyph;
  };
  QList<Act> acts{{"reply-", ListAction::Kind::reply, TextKey::chatReplyLabel, icon::reply},
                  {"react-", ListAction::Kind::react, TextKey::chatReactLabel, icon::react}};
  // Pin and unpin share a key prefix, so the button keeps its identity when the state flips; only
  // the action, label and glyph differ.
  if (model_.canPin) {
    acts.append(m.pin ? Act{"pin-", ListAction::Kind::unpin, TextKey::chatUnpinLabel, icon::unpin}
                      : Act{"pin-", ListAction::Kind::pin, TextKey::chatPinLabel, icon::pin});
  }
  // Needs the author to be the current user and edits to be allowed, and that holds for delete as
  // much as for edit.
  if (own) {
    acts.append({"edit-", ListAction::Kind::edit, TextKey::chatEditLabel, icon::edit});
    acts.append({"delete-", ListAction::Kind::askDelete, TextKey::chatDeleteLabel, icon::trash});
  }
  if (!m.content.isEmpty()) {
    acts.append({"copy-", ListAction::Kind::copy, TextKey::chatCopyLabel, icon::copy});
  }
  // Six buttons make 6 * 28 + 8 = 176, with 4 of padding at each end.
  const double barW = acts.size() * kActW + 8;
  const double barTop = msgRow.head ? 4 : 0;
  const double barLeft = width - kSide - barW;
  // The bar's boxes are made for every message row, hovered or not. Hovering only decides whether
  // they are painted, and the accessibility tree offers the buttons either way.
  row.hits.append(mk(idKey("message-actions-", id), QRectF(barLeft, barTop, barW, kActH + 4), std::nullopt, true));
  for (qsizetype i = 0; i < acts.size(); ++i) {
    // The label goes in as the tip, which is also the name a screen reader gets for the button.
    row.hits.append(mk(idKey(acts[i].prefix, id), QRectF(barLeft + 4 + i * kActW, barTop + 2, kActW, kActH),
                       actionOf(acts[i].kind, id), true, t.text(acts[i].label)));
    row.hits.back().glyph = acts[i].glyph;
  }
}

// Expects the row to be measured for the current width: several boxes are dereferenced without a
// check because measuring puts them there for that kind of row. After the translation everything
// is drawn in the row's own coordinates, the same ones the hits use.
void ChatListView::paintRow(QPainter& painter, qsizetype index, double y) const {
  const Row& row = *items_.at(index);
  const double width = portWidth();
  const AppLocalizations& t = texts_;
  const QFontMetricsF fm(font());
  painter.save();
  painter.translate(0, y);
  // The first hit with the key, or none. The pieces that a row may lack are drawn only when this
  // finds them.
  auto hitRect = [&](const QString& key) -> std::optional<QRectF> {
    for (const Hit& h : row.hits) {
      if (h.key == key) {
        return h.rect;
      }
    }
    return std::nullopt;
  };
  switch (row.kind) {
    case Row::Kind::spacer:
      break;
    case Row::Kind::top:
      if (row.top == TopRow::failed) {
        painter.setPen(kRed);
        painter.drawText(QRectF(0, 6, width, 20), Qt::AlignHCenter, t.text(TextKey::messagesLoadFailedLine));
        painter.setPen(kMint);
        painter.drawText(*hitRect(QStringLiteral("retry-history")), Qt::AlignCenter,
                         t.text(TextKey::chatTryAgainLabel));
      } else if (row.top == TopRow::loading) {
        painter.setPen(QPen(kGrey, 2));
        // Qt counts arc angles in sixteenths of a degree, so 270 * 16 draws three quarters of a
        // circle.
        painter.drawArc(QRectF(width / 2 - 8, 12, 16, 16), 0, 270 * 16);
      } else if (row.top == TopRow::start) {
        painter.setPen(kGrey);
        painter.drawText(QRectF(kSide, 8, width - 2 * kSide, 20), Qt::AlignLeft,
                         t.text(TextKey::chatStartText, model_.channelName));
      } else if (row.top == TopRow::empty) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kPanel);
        painter.drawEllipse(QRectF(kSide, 16, 48, 48));
        painter.setPen(kMint);
        painter.drawText(QRectF(kSide, 16, 48, 48), Qt::AlignCenter, QStringLiteral("#"));
        QFont big = font();
        big.setPixelSize(22);
        big.setBold(true);
        painter.setFont(big);
        painter.setPen(kBright);
        painter.drawText(QRectF(kSide, 72, width - 2 * kSide, 30), Qt::AlignLeft,
                         t.text(TextKey::chatWelcomeText, model_.channelName));
        // Back to the list's font, or the line below would also come out large and bold.
        painter.setFont(font());
        painter.setPen(kGrey);
        painter.drawText(QRectF(kSide, 108, width - 2 * kSide, 20), Qt::AlignLeft, t.text(TextKey::chatSayHiLabel));
      }
      break;
    case Row::Kind::day: {
      const auto& day = std::get<DayRow>(row.row);
      const QRectF label = *hitRect(idKey("day-label-", day.id));
      painter.setPen(kLine);
      // The rules stop 8 short of the label: for one from 100 to 180 the left rule ends at 92 and
      // the right one starts at 188.
      painter.drawLine(QPointF(kSide, 16), QPointF(label.left() - 8, 16));
      painter.drawLine(QPointF(label.right() + 8, 16), QPointF(width - kSide, 16));
      painter.setPen(kGrey);
      painter.drawText(label, Qt::AlignCenter, dayLabel(t, day.day, QDateTime::currentDateTime()));
      break;
    }
    case Row::Kind::fresh: {
      const QString label = t.text(TextKey::chatNewLabel);
      const double w = fm.horizontalAdvance(label) + 12;
      painter.setPen(kMint);
      painter.drawLine(QPointF(kSide, 12), QPointF(width - kSide - w, 12));
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(kMint);
      // At 18 high with a radius of 9 the ends are half circles, and its middle, 3 + 9 = 12, is
      // the height of the rule.
      const QRectF chip(width - kSide - w, 3, w, 18);
      painter.drawRoundedRect(chip, 9, 9);
      painter.setPen(kDarkText);
      painter.drawText(chip, Qt::AlignCenter, label);
      break;
    }
    case Row::Kind::outbox: {
      const auto& out = std::get<OutboxRow>(row.row);
      const OutboxItem& item = *out.item;
      const bool canGiveUp = model_.canGiveUp ? model_.canGiveUp(item) : true;
      const double left = kSide + kLeftColumn;
      const double right = width - kSide;
      paintAvatar(painter, QPointF(kSide, 8), AvatarLook{model_.myName, static_cast<int>(kAvatar), false, false, {}},
                  QImage());
      painter.setPen(kBright);
      painter.drawText(QRectF(left, 8, right - left, kLine1), Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(model_.myName, Qt::ElideRight, right - left));
      // Follows the steps of measure in the same order, because the outbox text has no hit to read
      // its place from.
      double yy = 8 + kLine1;
      painter.setPen(kGrey);
      if (item.kind == OutboxKind::voice) {
        painter.drawText(QRectF(left, yy, right - left, kSmallLine), Qt::AlignLeft,
                         t.text(TextKey::chatVoiceMessageText, clock(item.durationMs.value_or(0))));
        yy += kSmallLine;
      }
      if (const ClientMsgSend* send = item.send(); send && !send->content.isEmpty()) {
        const QRectF box = fm.boundingRect(QRectF(left, yy, right - left, 10000), Qt::TextWordWrap, send->content);
        painter.drawText(box, Qt::TextWordWrap, send->content);
        yy += box.height();
      }
      const QList<PendingImagePtr> images = item.extra.value<QList<PendingImagePtr>>();
      double x = left;
      painter.setOpacity(0.6);
      for (const PendingImagePtr& image : images) {
        if (x + kThumb > right && x > left) {
          x = left;
          yy += kThumb + 4;
        }
        painter.setBrush(kPanel);
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(x, yy, kThumb, kThumb), 6, 6);
        Q_UNUSED(image);
        x += kThumb + 4;
      }
      // The fading is for the waiting pictures alone; left on, it would dim the status and the
      // buttons too.
      painter.setOpacity(1);
      if (const auto status = hitRect(idKey("outbox-status-", out.n))) {
        painter.setPen(outboxStatusIsError(item, canGiveUp) ? kRed : kGrey);
        painter.drawText(*status, Qt::AlignLeft | Qt::AlignVCenter,
                         outboxStatus(t, item, canGiveUp).value_or(QString()));
      }
      // The labels must be those used in measure, since each box got its width from its label.
      const std::pair<const char*, TextKey> buttons[] = {{"outbox-retry-", TextKey::chatTryAgainLabel},
                                                         {"outbox-edit-", TextKey::chatEditLabel},
                                                         {"outbox-discard-", TextKey::chatDiscardLabel}};
      painter.setPen(kMint);
      for (const auto& [prefix, label] : buttons) {
        if (const auto rect = hitRect(idKey(prefix, out.n))) {
          painter.drawText(*rect, Qt::AlignCenter, t.text(label));
        }
      }
      break;
    }
    case Row::Kind::message: {
      const auto& msgRow = std::get<MsgRow>(row.row);
      const Message& m = msgRow.message;
      const qint64 id = m.id;
      // A hover that lingers on a touch device is ignored, so neither the wash nor the bar appears
      // there.
      const bool hover = hovered_ == id && !model_.touch;
      const bool mentioned = hitRect(idKey("mentioned-", id)).has_value();
      const QRectF all(0, 0, width, row.height);
      // Backgrounds go down first and in this order. Hover takes the place of the mention's wash
      // but not of its amber edge, and that edge covers the mint one when a highlighted row also
      // mentions the user.
      if (hitRect(QStringLiteral("editing-row"))) {
        QColor wash = kMint;
        wash.setAlphaF(0.08);
        painter.fillRect(all, wash);
        painter.fillRect(QRectF(0, 0, 2, row.height), kMint);
      }
      if (hover) {
        painter.fillRect(all, QColor(255, 255, 255, 13));
      } else if (mentioned) {
        painter.fillRect(all, QColor(0xF5, 0xB9, 0x42, 20));
      }
      if (mentioned) {
        painter.fillRect(QRectF(0, 0, 2, row.height), kAmber);
      }
      const double left = kSide + kLeftColumn;
      const double right = width - kSide;
      if (msgRow.head) {
        const std::optional<Profile> profile = model_.profileOf ? model_.profileOf(m.authorId) : std::nullopt;
        paintAvatar(painter, QPointF(kSide, 8), avatarLook(m.author, profile), avatarPicture(profile));
        const QString name = model_.nicknameOf ? model_.nicknameOf(m.authorId).value_or(m.author) : m.author;
        const QRectF head = *hitRect(idKey("head-", id));
        QFont bold = font();
        bold.setBold(true);
        painter.setFont(bold);
        painter.setPen(kBright);
        painter.drawText(head, Qt::AlignLeft | Qt::AlignVCenter,
                         fm.elidedText(name, Qt::ElideRight, head.width() * 0.7));
        painter.setFont(font());
        painter.setPen(kGrey);
        painter.drawText(*hitRect(idKey("time-", id)), Qt::AlignLeft | Qt::AlignVCenter, clock(t, _local(m.createdAt)));
      } else if (hover) {
        QFont small = font();
        // The left column leaves 34 for the time, so it is set smaller than the text.
        small.setPixelSize(10);
        painter.setFont(small);
        painter.setPen(kGrey);
        painter.drawText(*hitRect(idKey("time-", id)), Qt::AlignCenter, clock(t, _local(m.createdAt)));
        painter.setFont(font());
      }
      if (const auto pin = hitRect(idKey("pinned-", id))) {
        painter.setPen(kGrey);
        constexpr double kPinIcon = 12;
        painter.setFont(iconFontPx(static_cast<int>(kPinIcon)));
        painter.drawText(QRectF(pin->left(), pin->top(), kPinIcon, pin->height()), Qt::AlignCenter,
                         iconText(icon::pin));
        painter.setFont(font());
        const QRectF line = pin->adjusted(kPinIcon + 4, 0, 0, 0);
        painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                         fm.elidedText(t.text(TextKey::chatPinnedByText, m.pin->by), Qt::ElideRight, line.width()));
      }
      if (const auto quote = hitRect(idKey("quote-", id))) {
        painter.fillRect(QRectF(quote->left(), quote->top(), 2, quote->height()), kMint);
        const QRectF text = quote->adjusted(8, 0, 0, 0);
        painter.setPen(kSoft);
        QString line;
        // The deleted mark is checked before any lookup, so a copy of the message that is still
        // loaded does not bring its text back.
        if (m.reply->deleted) {
          QFont italic = font();
          italic.setItalic(true);
          painter.setFont(italic);
          line = m.reply->author + QStringLiteral("  ") + t.text(TextKey::chatDeletedMessageLabel);
        } else {
          // Stays empty when the original cannot be found, and the line then rests on the excerpt
          // that came with the reply. Of the attachments only the types are passed on.
          std::optional<QuotedMessage> quoted;
          if (model_.messageById) {
            if (const auto original = model_.messageById(m.reply->id)) {
              QStringList types;
              for (const Attachment& a : original->attachments) {
                types.append(a.mime);
              }
              quoted = QuotedMessage{original->content, types};
            }
          }
          line = m.reply->author + QStringLiteral("  ") + quoteText(m.reply->excerpt, quoted, t, formatParts);
        }
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, elidedLine(fm, line, text.width()));
        painter.setFont(font());
      }
      // Messages with no content have no text layout. The offsets were stored by measure along
      // with the wrapping.
      if (row.text) {
        row.text->paint(painter, QPointF(row.textLeft, row.textTop), selectionOf(id));
      }
      for (const Attachment& a : m.attachments) {
        paintAttachment(painter, row, a);
      }
      for (const Reaction& r : m.reactions) {
        const auto chip = hitRect(QStringLiteral("reaction-%1-%2").arg(id).arg(r.emoji));
        // A reaction without a measured box is left out, as there is no place to draw it.
        if (!chip) {
          continue;
        }
        const bool mine = model_.me && r.users.contains(*model_.me);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor ground = mine ? kMint : kPanel;
        if (mine) {
          ground.setAlphaF(0.12);
        }
        painter.setBrush(ground);
        painter.setPen(QPen(mine ? kMint : kLine));
        painter.drawRoundedRect(*chip, chip->height() / 2, chip->height() / 2);
        painter.setPen(mine ? kMint : kSoft);
        painter.drawText(*chip, Qt::AlignCenter, r.emoji + QLatin1Char(' ') + QString::number(r.users.size()));
      }
      if (row.confirming) {
        const QRectF cancel = *hitRect(QStringLiteral("cancel-delete"));
        painter.setPen(kRed);
        // The question fills the space from the text column up to the cancel button.
        painter.drawText(QRectF(left, cancel.top(), cancel.left() - left, cancel.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, t.text(TextKey::chatConfirmDeleteLabel));
        painter.setPen(kSoft);
        painter.drawText(cancel, Qt::AlignCenter, t.text(TextKey::chatCancelLabel));
        painter.setPen(kRed);
        painter.drawText(*hitRect(QStringLiteral("confirm-delete")), Qt::AlignCenter, t.text(TextKey::chatDeleteLabel));
      }
      // While a delete waits for an answer the bar stays hidden, which leaves the two answers as
      // the only buttons drawn.
      if (hover && !row.confirming) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(kLine));
        painter.setBrush(kPanel);
        painter.drawRoundedRect(*hitRect(idKey("message-actions-", id)), 6, 6);
        painter.setPen(kSoft);
        painter.setFont(iconFontPx(16));
        for (const Hit& hit : row.hits) {
          // The hovered time is also marked barOnly but has neither action nor glyph, and the
          // bar's background has no action, so this picks just the buttons.
          if (hit.barOnly && hit.action && hit.glyph) {
            painter.drawText(hit.rect, Qt::AlignCenter, iconText(hit.glyph));
          }
        }
      }
      Q_UNUSED(right);
      break;
    }
  }
  // Undoes the translation together with the fonts, pens and hints that the branches left set.
  painter.restore();
}

AvatarLook ChatListView::avatarLook(const QString& userName, const std::optional<Profile>& profile) const {
  AvatarLook look{userName, static_cast<int>(kAvatar), false, false, std::nullopt};
  // The accent needs both a profile that has one and a callback to resolve it; otherwise it stays
  // unset.
  if (profile && profile->accent && files_.accentColor) {
    look.accent = files_.accentColor(*profile->accent);
  }
  return look;
}

QImage ChatListView::avatarPicture(const std::optional<Profile>& profile) const {
  // Anything missing gives a null image, so callers need no check of their own before painting the
  // avatar.
  if (!profile || !profile->avatar || !files_.fileUri) {
    return {};
  }
  // Twice the size, never the picture's own; a failure keeps the initial.
  return fetchPicture(files_.fileUri(*profile->avatar), static_cast<int>(kAvatar) * 2);
}

void ChatListView::paintAttachment(QPainter& painter, const Row& row, const Attachment& a) const {
  const AppLocalizations& t = texts_;
  const QFontMetricsF fm(font());
  auto hitRect = [&](const QString& key) -> std::optional<QRectF> {
    for (const Hit& h : row.hits) {
      if (h.key == key) {
        return h.rect;
      }
    }
    return std::nullopt;
  };
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The branch is chosen by the hits that measuring left and not by the type, so the drawing fits
  // the space reserved. The picture test has to come before the plain line, because a picture has
  // a hit under both keys.
  if (const auto line = hitRect(QLatin1String("voice-elsewhere-") + a.id)) {
    painter.setPen(kGrey);
    const QString text = model_.voicePlaysHere ? t.text(TextKey::voiceMessageLengthText,
                                                        clock(std::max<qint64>(0, a.durationMs.value_or(0))))
                                               : t.text(TextKey::voiceNoteElsewhereLabel);
    painter.drawText(*line, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(text, Qt::ElideRight, line->width()));
  } else if (const auto bubble = hitRect(QLatin1String("voice-note-") + a.id); bubble && model_.voicePlayer) {
    const VoicePlayer& player = *model_.voicePlayer;
    const bool current = player.current() == a.id;
    const bool playing = current && player.playing();
    const std::optional<UserLine> failure = player.failureOf(a.id);
    const std::optional<VoiceNoteMeta> meta = player.metaOf(a.id);
    // The length found by the player is preferred to the one sent with the attachment, and a
    // negative value counts as zero.
    const qint64 duration = std::max<qint64>(0, meta ? meta->durationMs : a.durationMs.value_or(0));
    const qint64 position = current ? player.position() : 0;
    const double progress = voiceProgress(position, duration);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kPanel);
    painter.drawRoundedRect(*bubble, bubble->height() / 2, bubble->height() / 2);
    const QRectF button = *hitRect(QLatin1String("voice-play-") + a.id);
    painter.setBrush(failure ? kGrey : kMint);
    painter.drawEllipse(button);
    painter.setBrush(kDarkText);
    if (playing) {
      // Two bars of 3 with a gap of 4 between them, from -5 to -2 and from 2 to 5 around the
      // centre.
      painter.drawRect(QRectF(button.center().x() - 5, button.top() + 8, 3, button.height() - 16));
      painter.drawRect(QRectF(button.center().x() + 2, button.top() + 8, 3, button.height() - 16));
    } else {
      const QPointF c = button.center();
      const QPointF triangle[] = {{c.x() - 4, c.y() - 6}, {c.x() - 4, c.y() + 6}, {c.x() + 6, c.y()}};
      painter.drawPolygon(triangle, 3);
    }
    const QRectF wave = *hitRect(QLatin1String("voice-wave-") + a.id);
    paintVoiceBars(painter, wave, reduceLevels(meta ? meta->waveform : QByteArray()), progress);
    const QRectF time = *hitRect(QLatin1String("voice-time-") + a.id);
    // A failure replaces the time. The current note shows its position even while paused, and the
    // others show their full length.
    const QString text = failure ? (*failure)(t) : clock(current ? position : duration);
    painter.setPen(kGrey);
    painter.drawText(time, Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(text, Qt::ElideRight, std::min(time.width(), kVoiceWaveWidth)));
  } else if (const auto tile = hitRect(QLatin1String("open-attachment-") + a.id)) {
    QPainterPath round;
    round.addRoundedRect(*tile, 8, 8);
    const QUrl url = model_.fileUri ? model_.fileUri(a.id) : QUrl();
    const qreal ratio = QAbstractScrollArea::viewport()->devicePixelRatioF();
    // Device pixels for the widest tile: a screen ratio of 2 at scale 1.5 asks for three times
    // kTileMaxWidth. Taking the maximum rather than this tile's width keeps the request the same
    // when the row gets narrower.
    const int decodeWidth = static_cast<int>(std::ceil(ratio * scale_ * kTileMaxWidth));
    const QImage image = fetchPicture(url, decodeWidth);
    if (!image.isNull()) {
      // Fitted inside the tile without cropping, aligned to its left.
      const QSizeF fitted = QSizeF(image.size()).scaled(tile->size(), Qt::KeepAspectRatio);
      painter.setClipPath(round);
      painter.drawImage(QRectF(tile->topLeft(), fitted), image);
      painter.setClipping(false);
    } else {
      painter.setPen(Qt::NoPen);
      painter.setBrush(kPanel);
      painter.drawPath(round);
      painter.setPen(kGrey);
      // An invalid address counts as failed, or the waiting arc would stay for a picture that
      // cannot arrive. The failure is asked for with the same width as the fetch.
      const bool failed = pictureFailed(url, decodeWidth) || !url.isValid();
      if (failed) {
        painter.setFont(iconFontPx(24));
        painter.drawText(*tile, Qt::AlignCenter, iconText(icon::imageOff));  // the broken-image mark
        painter.setFont(font());
      } else {
        painter.setPen(QPen(kGrey, 2));
        painter.drawArc(QRectF(tile->center() - QPointF(8, 8), QSizeF(16, 16)), 0, 270 * 16);
      }
    }
  } else if (const auto line = hitRect(QLatin1String("attachment-") + a.id)) {
    painter.setPen(kGrey);
    painter.drawText(*line, Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(t.text(TextKey::attachmentUnknownLabel), Qt::ElideRight, line->width()));
  }
  painter.restore();
}

}  // namespace tovrin::app
