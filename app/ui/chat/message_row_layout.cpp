/*
 * Lays out one message row of the chat list and paints it. measure() walks down the row with a
 * running `y`, stores the boxes of the parts the message has, and adds a hit for each area that
 * answers the mouse or carries a tip; it also sets the row's height. paint() draws from those
 * stored boxes and does no layout of its own, so it needs a measure() of the same message and
 * width before it. Both take the outside state from the RowContext: the model, the texts, the font
 * and the host.
 */
#include "app/ui/chat/message_row_layout.h"

#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "app/copy/message_text.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/formatting.h"
#include "app/state/format_parts.h"
#include "app/state/voice_clock.h"
#include "app/state/voice_player.h"
#include "app/ui/chat/attachment_view.h"
#include "app/ui/chat/voice_note_view.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"

namespace tovrin::app {

using namespace rowlook;

namespace {

constexpr double kChipGap = 4;
constexpr double kActW = 28;
constexpr double kActH = 22;
constexpr double kVoiceButton = 28;
constexpr double kVoiceBubbleH = 36;

}  // namespace

// Only adds to row.hits and never empties it, so the caller must hand in a row without old hits or
// they would pile up. All boxes are relative to the row's top left corner. The parts come in a
// fixed order: head, pin line, quote, text, attachments, reactions and delete question, each
// moving `y` down by what it used.
void MessageRowLayout::measure(ChatListView::Row& row, const RowContext& c) {
  const ChatListModel& model = c.model;
  const AppLocalizations& t = c.texts;
  const QFontMetricsF fm(c.font);
  const double width = c.width;
  const auto& msgRow = std::get<MsgRow>(row.row);
  const Message& m = msgRow.message;
  const qint64 id = m.id;
  // An empty pin_ or quote_ tells paint() that the part is absent, so leftovers from an earlier
  // message must go. head_, cancel_ and confirm_ are not reset; paint() reads them only when the
  // row has a head or is confirming.
  pin_.reset();
  quote_.reset();
  pieces_.clear();
  chips_.clear();
  barButtons_.clear();
  row.confirming = model.confirmDelete == id;
  const double left = kSide + kLeftColumn;
  const double right = width - kSide;
  // In a very narrow list the content keeps 40 px and runs past `right` rather than getting a zero
  // or negative width.
  const double inner = std::max(40.0, right - left);
  double y = msgRow.head ? 8 : 2;
  if (msgRow.head) {
    const QString name = model.nicknameOf ? model.nicknameOf(m.authorId).value_or(m.author) : m.author;
    // The name gets at most 70% of the line so that the time still fits: with 400 px inside, a
    // long name stops at 280 and the time starts at 288. paint() elides the name with the same
    // 0.7, so the two must change together.
    const double nameW = std::min(inner * 0.7, fm.horizontalAdvance(name));
    head_ = QRectF(left, y, inner, kLine1);
    // The tip gives the author's own name, and only when a nickname has replaced it.
    row.hits.append(hit(idKey("head-", id), head_, std::nullopt, false, name != m.author ? m.author : QString()));
    const QString time = clock(t, _local(m.createdAt));
    time_ = QRectF(left + nameW + 8, y, fm.horizontalAdvance(time), kLine1);
    row.hits.append(hit(idKey("time-", id), time_, std::nullopt, false, fullTime(t, _local(m.createdAt))));
    y += kLine1;
  } else {
    // A row without a head puts its time in the left column and uses no height for it. The `true`
    // goes to the parts that paint() draws only under the mouse, this time and the action bar.
    time_ = QRectF(kSide, y, kLeftColumn - 2, kLine1);
    row.hits.append(hit(idKey("time-", id), time_, std::nullopt, true, fullTime(t, _local(m.createdAt))));
  }
  if (m.pin) {
    pin_ = QRectF(left, y, inner, kSmallLine);
    row.hits.append(hit(idKey("pinned-", id), *pin_, std::nullopt));
    y += kSmallLine;
  }
  if (m.reply) {
    // The quote can be pressed only when the original is at hand; otherwise its hit stays, but
    // without an action.
    const bool loaded = model.messageById && model.messageById(m.reply->id).has_value();
    quote_ = QRectF(left, y + 1, inner, kLine1);
    row.hits.append(
        hit(idKey("quote-", id), *quote_,
            loaded ? std::optional<ListAction>(actionOf(ListAction::Kind::quote, m.reply->id)) : std::nullopt));
    y += kLine1 + 2;
  }
  if (!m.content.isEmpty()) {
    // The text layout is built once and kept across measures, so a change of width only runs
    // layout() again. The content, edited mark, revealed spoilers and font go in at construction;
    // when one of them changes, row.text has to be reset before this runs, or the old text stays.
    if (!row.text) {
      row.text = std::make_unique<MessageTextLayout>(m.content, model.mentionLookup, model.me, m.editedAt.has_value(),
                                                     QLatin1Char(' ') + t.text(TextKey::chatEditedLabel),
                                                     c.host.revealedIn(id), c.font);
    }
    row.textTop = y;
    row.textLeft = left;
    const double h = row.text->layout(inner);
    // The layout's boxes start at its own origin, so they are moved to where the text sits in the
    // row.
    for (const MessageTextLayout::Block& block : row.text->blocks()) {
      row.hits.append(hit(block.hidden ? QStringLiteral("code-block-hidden") : QStringLiteral("code-block"),
                          block.box.translated(left, y)));
    }
    // Links and mentions are numbered separately, each from 0 within the message.
    int links = 0;
    int mentions = 0;
    for (const MessageTextLayout::Target& target : row.text->targets()) {
      // A target that wraps over two lines has two boxes, and both get the same key and action.
      // The counters move on only after the loop: the first link of message 7 is link-7-0 on both
      // lines and the next one is link-7-1.
      for (const QRectF& box : target.boxes) {
        ChatListView::Hit piece;
        piece.rect = box.translated(left, y);
        switch (target.kind) {
          case MessageTextLayout::Target::Kind::link:
            piece.key = QStringLiteral("link-%1-%2").arg(id).arg(links);
            piece.action = ListAction{ListAction::Kind::link, id, {}, target.url, {}, 0};
            break;
          case MessageTextLayout::Target::Kind::mention:
            piece.key = QStringLiteral("mention-%1-%2").arg(id).arg(mentions);
            piece.action = actionOf(ListAction::Kind::mention, target.user);
            break;
          case MessageTextLayout::Target::Kind::spoiler:
            piece.key = QStringLiteral("spoiler-%1-%2").arg(id).arg(target.spoiler);
            // A spoiler's hit carries its index in place of an action.
            piece.spoiler = target.spoiler;
            break;
        }
        row.hits.append(piece);
      }
      links += target.kind == MessageTextLayout::Target::Kind::link ? 1 : 0;
      mentions += target.kind == MessageTextLayout::Target::Kind::mention ? 1 : 0;
    }
    y += h;
  }
  for (qsizetype i = 0; i < m.attachments.size(); ++i) {
    const Attachment& a = m.attachments.at(i);
    Piece piece;
    piece.attachment = i;
    y += 4;
    if (a.mime == QLatin1String("audio/ogg")) {
      const QUrl url = model.fileUri ? model.fileUri(a.id) : QUrl();
      VoicePlayer* player = model.voicePlayer;
      // Without a player the note is a single line of text. This branch adds its piece itself
      // because `continue` skips the append at the end of the loop.
      if (!player) {
        piece.kind = Piece::Kind::voiceElsewhere;
        piece.box = QRectF(left, y, inner, kSmallLine);
        row.hits.append(hit(QLatin1String("voice-elsewhere-") + a.id, piece.box));
        pieces_.append(piece);
        y += kSmallLine;
        continue;
      }
      if (url.isValid()) {
        // Runs at each measure of the row, so the host must expect the same id more than once.
        c.host.prepareVoice(a.id, url);
      }
      const bool failed = player->failureOf(a.id).has_value();
      const bool playing = player->current() == a.id && player->playing();
      // Adds up the parts from left to right: margin 8, button, gap 6, wave, gap 12, a time as
      // wide as the wave, margin 12. When the row is narrower, the time gives way first, down to
      // zero width, while button and wave keep their size.
      const double bubbleW = std::min(inner, 8 + kVoiceButton + 6 + kVoiceWaveWidth + 12 + kVoiceWaveWidth + 12);
      piece.kind = Piece::Kind::voice;
      piece.box = QRectF(left, y, bubbleW, kVoiceBubbleH);
      row.hits.append(hit(QLatin1String("voice-note-") + a.id, piece.box));
      ListAction toggle = actionOf(ListAction::Kind::voiceToggle, id);
      // The action's id names the message, so the key has to say which of its attachments is
      // meant.
      toggle.key = a.id;
      toggle.url = url;
      piece.button = QRectF(left + 8, y + (kVoiceBubbleH - kVoiceButton) / 2, kVoiceButton, kVoiceButton);
      // A note that failed keeps its hits, but play and seek lose their actions.
      row.hits.append(hit(QLatin1String("voice-play-") + a.id, piece.button,
                          failed ? std::nullopt : std::optional<ListAction>(toggle), false,
                          t.text(playing ? TextKey::voicePauseTip : TextKey::voicePlayTip)));
      ListAction seek = toggle;
      seek.kind = ListAction::Kind::voiceSeek;
      piece.wave = QRectF(piece.button.right() + 6, y + (kVoiceBubbleH - kVoiceWaveHeight) / 2, kVoiceWaveWidth,
                          kVoiceWaveHeight);
      ChatListView::Hit wave =
          hit(QLatin1String("voice-wave-") + a.id, piece.wave, failed ? std::nullopt : std::optional<ListAction>(seek));
      // Marks the hit as a wave, setting it apart from the play button, whose action carries the
      // same key and url.
      wave.wave = true;
      row.hits.append(wave);
      const double timeLeft = piece.wave.right() + 12;
      piece.time = QRectF(timeLeft, y, std::max(0.0, piece.box.right() - 12 - timeLeft), kVoiceBubbleH);
      row.hits.append(hit(QLatin1String("voice-time-") + a.id, piece.time));
      y += kVoiceBubbleH;
    } else if (a.mime.startsWith(QLatin1String("image/"))) {
      const QSizeF size = attachmentTileSize(a, inner);
      piece.kind = Piece::Kind::image;
      piece.box = QRectF(QPointF(left, y), size);
      row.hits.append(hit(QLatin1String("attachment-") + a.id, piece.box));
      ListAction open = actionOf(ListAction::Kind::openAttachment, id);
      open.key = a.id;
      open.url = model.fileUri ? model.fileUri(a.id) : QUrl();
      // A second hit on the same box as the one above; it can open the picture only when the model
      // gives a valid url.
      row.hits.append(hit(QLatin1String("open-attachment-") + a.id, piece.box,
                          open.url.isValid() ? std::optional<ListAction>(open) : std::nullopt));
      y += size.height();
    } else {
      piece.box = QRectF(left, y, inner, kSmallLine);
      row.hits.append(hit(QLatin1String("attachment-") + a.id, piece.box));
      y += kSmallLine;
    }
    pieces_.append(piece);
  }
  if (!m.reactions.isEmpty()) {
    const double chipH = model.touch ? 32 : 24;
    double x = left;
    double chipsTop = y + 4;
    double lineY = chipsTop;
    for (qsizetype i = 0; i < m.reactions.size(); ++i) {
      const Reaction& r = m.reactions.at(i);
      const QString label = r.emoji + QLatin1Char(' ') + QString::number(r.users.size());
      const double w = fm.horizontalAdvance(label) + 16;
      if (x + w > right && x > left) {
        x = left;
        lineY += chipH + kChipGap;
      }
      QStringList names;
      for (qint64 user : r.users) {
        // Without a name lookup the tip falls back to the bare user ids.
        names.append(model.nameOf ? model.nameOf(user) : QString::number(user));
      }
      ListAction toggle = actionOf(ListAction::Kind::toggleReaction, id);
      toggle.emoji = r.emoji;
      const QRectF box(x, lineY, w, chipH);
      // Keeps the index into m.reactions, not a copy, so paint() must see the same list of
      // reactions.
      chips_.append({i, box});
      row.hits.append(hit(QStringLiteral("reaction-%1-%2").arg(id).arg(r.emoji), box, toggle, false,
                          names.join(QStringLiteral(", "))));
      x += w + kChipGap;
    }
    row.hits.append(
        hit(idKey("reactions-", id), QRectF(left, chipsTop, inner, lineY + chipH - chipsTop), std::nullopt));
    y = lineY + chipH + 2;
  }
  if (row.confirming) {
    const double labelW = fm.horizontalAdvance(t.text(TextKey::chatConfirmDeleteLabel));
    const double cancelW = fm.horizontalAdvance(t.text(TextKey::chatCancelLabel)) + 16;
    const double deleteW = fm.horizontalAdvance(t.text(TextKey::chatDeleteLabel)) + 16;
    // The buttons start where the question's text ends, and paint() uses cancel_.left() as the
    // right edge of that text.
    cancel_ = QRectF(left + labelW + 12, y + 2, cancelW, 24);
    confirm_ = QRectF(left + labelW + 12 + cancelW + 8, y + 2, deleteW, 24);
    row.hits.append(hit(QStringLiteral("cancel-delete"), cancel_, actionOf(ListAction::Kind::cancelDelete, id)));
    row.hits.append(hit(QStringLiteral("confirm-delete"), confirm_, actionOf(ListAction::Kind::confirmDelete, id)));
    y += 28;
  }
  y += 2;
  // The hover bar is laid over the row and adds nothing to `y`; the minimum of 24 applies only
  // without touch, where the bar is painted.
  row.height = model.touch ? y : std::max(24.0, y);
  mentioned_ = model.mentionsMe && model.mentionsMe(m);
  if (mentioned_) {
    // Goes in last because it needs the final height, and in front because it covers the whole
    // row. When the row is marked as well, the editing-row hit below ends up ahead of this one.
    row.hits.prepend(hit(idKey("mentioned-", id), QRectF(0, 0, width, row.height), std::nullopt));
  }
  marked_ = model.editing == id || model.highlight == id;
  if (marked_) {
    row.hits.prepend(hit(QStringLiteral("editing-row"), QRectF(0, 0, width, row.height), std::nullopt));
  }
  // The hover bar, top right: Reply, React, Pin or Unpin, Edit, Delete, Copy text.
  const bool own = model.edits && model.me && m.authorId == *model.me;
  struct Act {
    const char* prefix;
    ListAction::Kind kind;
    TextKey label;
    char32_t glyph;
  };
  QList<Act> acts{{"reply-", ListAction::Kind::reply, TextKey::chatReplyLabel, icon::reply},
                  {"react-", ListAction::Kind::react, TextKey::chatReactLabel, icon::react}};
  if (model.canPin) {
    acts.append(m.pin ? Act{"pin-", ListAction::Kind::unpin, TextKey::chatUnpinLabel, icon::unpin}
                      : Act{"pin-", ListAction::Kind::pin, TextKey::chatPinLabel, icon::pin});
  }
  if (own) {
    acts.append({"edit-", ListAction::Kind::edit, TextKey::chatEditLabel, icon::edit});
    acts.append({"delete-", ListAction::Kind::askDelete, TextKey::chatDeleteLabel, icon::trash});
  }
  // A message of attachments alone has no text to copy.
  if (!m.content.isEmpty()) {
    acts.append({"copy-", ListAction::Kind::copy, TextKey::chatCopyLabel, icon::copy});
  }
  // Each button takes 28 px, with 4 px at either end: all six actions make 176. The bar is aligned
  // to the right, so it grows to the left.
  const double barW = acts.size() * kActW + 8;
  const double barTop = msgRow.head ? 4 : 0;
  const double barLeft = width - kSide - barW;
  bar_ = QRectF(barLeft, barTop, barW, kActH + 4);
  row.hits.append(hit(idKey("message-actions-", id), bar_, std::nullopt, true));
  for (qsizetype i = 0; i < acts.size(); ++i) {
    const QRectF box(barLeft + 4 + i * kActW, barTop + 2, kActW, kActH);
    row.hits.append(hit(idKey(acts[i].prefix, id), box, actionOf(acts[i].kind, id), true, t.text(acts[i].label)));
    row.hits.back().glyph = acts[i].glyph;
    // The box and glyph are stored again for paint(), which draws the bar from barButtons_ and
    // does not read the hits.
    barButtons_.append({box, acts[i].glyph});
  }
}

// Draws from back to front: row tints, head, pin, quote, text, attachments, chips, delete question
// and, on top, the hover bar. Parts that switch the font set c.font again, because later text,
// such as the chips, is drawn without choosing a font.
void MessageRowLayout::paint(QPainter& painter, const ChatListView::Row& row, const RowContext& c) const {
  const ChatListModel& model = c.model;
  const AppLocalizations& t = c.texts;
  const QFontMetricsF fm(c.font);
  const auto& msgRow = std::get<MsgRow>(row.row);
  const Message& m = msgRow.message;
  const qint64 id = m.id;
  // On touch nothing counts as hovered, so neither the bar nor the time in the left column is
  // drawn.
  const bool hover = c.hovered == id && !model.touch;
  const QRectF all(0, 0, c.width, row.height);
  if (marked_) {
    QColor wash = kMint;
    wash.setAlphaF(0.08);
    painter.fillRect(all, wash);
    painter.fillRect(QRectF(0, 0, 2, row.height), kMint);
  }
  if (hover) {
    painter.fillRect(all, QColor(255, 255, 255, 13));
  } else if (mentioned_) {
    // The hover tint takes the place of the amber one rather than adding to it; the amber stripe
    // below is drawn in both cases.
    painter.fillRect(all, QColor(0xF5, 0xB9, 0x42, 20));
  }
  if (mentioned_) {
    // Covers the same 2 px as the mint stripe, so a row that is both marked and mentioned shows
    // amber.
    painter.fillRect(QRectF(0, 0, 2, row.height), kAmber);
  }
  const double left = kSide + kLeftColumn;
  if (msgRow.head) {
    const std::optional<Profile> profile = model.profileOf ? model.profileOf(m.authorId) : std::nullopt;
    paintAvatar(painter, QPointF(kSide, 8), c.host.avatarLook(m.author, profile), c.host.avatarPicture(profile));
    const QString name = model.nicknameOf ? model.nicknameOf(m.authorId).value_or(m.author) : m.author;
    QFont bold = c.font;
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(kBright);
    painter.drawText(head_, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(name, Qt::ElideRight, head_.width() * 0.7));
    painter.setFont(c.font);
    painter.setPen(kGrey);
    painter.drawText(time_, Qt::AlignLeft | Qt::AlignVCenter, clock(t, _local(m.createdAt)));
  } else if (hover) {
    QFont small = c.font;
    small.setPixelSize(10);
    painter.setFont(small);
    painter.setPen(kGrey);
    painter.drawText(time_, Qt::AlignCenter, clock(t, _local(m.createdAt)));
    painter.setFont(c.font);
  }
  if (pin_) {
    painter.setPen(kGrey);
    constexpr double kPinIcon = 12;
    painter.setFont(iconFontPx(static_cast<int>(kPinIcon)));
    painter.drawText(QRectF(pin_->left(), pin_->top(), kPinIcon, pin_->height()), Qt::AlignCenter, iconText(icon::pin));
    painter.setFont(c.font);
    const QRectF line = pin_->adjusted(kPinIcon + 4, 0, 0, 0);
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(t.text(TextKey::chatPinnedByText, m.pin->by), Qt::ElideRight, line.width()));
  }
  if (quote_) {
    painter.fillRect(QRectF(quote_->left(), quote_->top(), 2, quote_->height()), kMint);
    const QRectF text = quote_->adjusted(8, 0, 0, 0);
    painter.setPen(kSoft);
    QString line;
    // A deleted original is never looked up; the label stands in for its text.
    if (m.reply->deleted) {
      QFont italic = c.font;
      italic.setItalic(true);
      painter.setFont(italic);
      line = m.reply->author + QStringLiteral("  ") + t.text(TextKey::chatDeletedMessageLabel);
    } else {
      // Stays empty when the original is not loaded, and quoteText() then has only the excerpt
      // from the reply to go on.
      std::optional<QuotedMessage> quoted;
      if (model.messageById) {
        if (const auto original = model.messageById(m.reply->id)) {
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
    painter.setFont(c.font);
  }
  // An empty message never gets a text layout, so the pointer has to be tested.
  if (row.text) {
    row.text->paint(painter, QPointF(row.textLeft, row.textTop), c.host.selectionIn(id));
  }
  for (const Piece& piece : pieces_) {
    paintPiece(painter, piece, m, c);
  }
  for (const Chip& chip : chips_) {
    const Reaction& r = m.reactions.at(chip.reaction);
    const bool mine = model.me && r.users.contains(*model.me);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ground = mine ? kMint : kPanel;
    if (mine) {
      ground.setAlphaF(0.12);
    }
    painter.setBrush(ground);
    painter.setPen(QPen(mine ? kMint : kLine));
    painter.drawRoundedRect(chip.box, chip.box.height() / 2, chip.box.height() / 2);
    painter.setPen(mine ? kMint : kSoft);
    painter.drawText(chip.box, Qt::AlignCenter, r.emoji + QLatin1Char(' ') + QString::number(r.users.size()));
  }
  if (row.confirming) {
    painter.setPen(kRed);
    painter.drawText(QRectF(left, cancel_.top(), cancel_.left() - left, cancel_.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, t.text(TextKey::chatConfirmDeleteLabel));
    painter.setPen(kSoft);
    painter.drawText(cancel_, Qt::AlignCenter, t.text(TextKey::chatCancelLabel));
    painter.setPen(kRed);
    painter.drawText(confirm_, Qt::AlignCenter, t.text(TextKey::chatDeleteLabel));
  }
  // The bar is left out while the delete question is open.
  if (hover && !row.confirming) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kLine));
    painter.setBrush(kPanel);
    painter.drawRoundedRect(bar_, 6, 6);
    painter.setPen(kSoft);
    painter.setFont(iconFontPx(16));
    for (const BarButton& button : barButtons_) {
      painter.drawText(button.box, Qt::AlignCenter, iconText(button.glyph));
    }
  }
}

// The save and restore pair keeps the pens, brushes, fonts and antialiasing set here from reaching
// the parts drawn next. piece.attachment is an index, so `m` must hold the attachments it was
// measured with.
void MessageRowLayout::paintPiece(QPainter& painter, const Piece& piece, const Message& m, const RowContext& c) const {
  const Attachment& a = m.attachments.at(piece.attachment);
  const AppLocalizations& t = c.texts;
  const QFontMetricsF fm(c.font);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  switch (piece.kind) {
    case Piece::Kind::voiceElsewhere: {
      painter.setPen(kGrey);
      // The length is shown only when voicePlaysHere is set; a missing or negative duration counts
      // as 0.
      const QString text = c.model.voicePlaysHere ? t.text(TextKey::voiceMessageLengthText,
                                                           clock(std::max<qint64>(0, a.durationMs.value_or(0))))
                                                  : t.text(TextKey::voiceNoteElsewhereLabel);
      painter.drawText(piece.box, Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(text, Qt::ElideRight, piece.box.width()));
      break;
    }
    case Piece::Kind::voice: {
      // The player is read from the model anew and may be gone since measure(), in which case the
      // bubble is not drawn.
      if (!c.model.voicePlayer) {
        break;
      }
      const VoicePlayer& player = *c.model.voicePlayer;
      const bool current = player.current() == a.id;
      const bool playing = current && player.playing();
      const std::optional<UserLine> failure = player.failureOf(a.id);
      const std::optional<VoiceNoteMeta> meta = player.metaOf(a.id);
      // The player's own data wins over the duration sent with the attachment, which serves until
      // that data is there.
      const qint64 duration = std::max<qint64>(0, meta ? meta->durationMs : a.durationMs.value_or(0));
      // The position belongs to the player's current note, so the others are drawn from the start.
      // A paused note is still current and keeps its progress.
      const qint64 position = current ? player.position() : 0;
      const double progress = voiceProgress(position, duration);
      painter.setPen(Qt::NoPen);
      painter.setBrush(kPanel);
      painter.drawRoundedRect(piece.box, piece.box.height() / 2, piece.box.height() / 2);
      const QRectF& button = piece.button;
      painter.setBrush(failure ? kGrey : kMint);
      painter.drawEllipse(button);
      painter.setBrush(kDarkText);
      if (playing) {
        // Two pause bars, 3 px wide and 12 px high in the 28 px button, with 4 px between them.
        painter.drawRect(QRectF(button.center().x() - 5, button.top() + 8, 3, button.height() - 16));
        painter.drawRect(QRectF(button.center().x() + 2, button.top() + 8, 3, button.height() - 16));
      } else {
        const QPointF mid = button.center();
        // Reaches 4 px left and 6 px right of the centre, since a play triangle centred by its box
        // looks shifted to the left.
        const QPointF triangle[] = {{mid.x() - 4, mid.y() - 6}, {mid.x() - 4, mid.y() + 6}, {mid.x() + 6, mid.y()}};
        painter.drawPolygon(triangle, 3);
      }
      paintVoiceBars(painter, piece.wave, reduceLevels(meta ? meta->waveform : QByteArray()), progress);
      // A failure replaces the time; otherwise the current note shows its position and the others
      // their full length. A note of 42000 ms that has played to 5000 shows the 5000.
      const QString text = failure ? (*failure)(t) : clock(current ? position : duration);
      painter.setPen(kGrey);
      painter.drawText(piece.time, Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(text, Qt::ElideRight, std::min(piece.time.width(), kVoiceWaveWidth)));
      break;
    }
    case Piece::Kind::image: {
      const QRectF& tile = piece.box;
      QPainterPath round;
      round.addRoundedRect(tile, 8, 8);
      const QUrl url = c.model.fileUri ? c.model.fileUri(a.id) : QUrl();
      // Depends on the screen's ratio and the widest tile, not on this tile, so pictureFailed()
      // below asks about the same url and width that were fetched. Rounding up keeps a fractional
      // ratio from giving too small a picture.
      const int decodeWidth = static_cast<int>(std::ceil(c.host.pictureRatio() * kTileMaxWidth));
      const QImage image = c.host.fetchPicture(url, decodeWidth);
      if (!image.isNull()) {
        // Fitted inside the tile without cropping, aligned to its left.
        const QSizeF fitted = QSizeF(image.size()).scaled(tile.size(), Qt::KeepAspectRatio);
        // The clip follows the tile and not the picture: a square picture in a tile of 200 by 100
        // is drawn 100 by 100, with rounded corners on its left side only.
        painter.setClipPath(round);
        painter.drawImage(QRectF(tile.topLeft(), fitted), image);
        painter.setClipping(false);
      } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(kPanel);
        painter.drawPath(round);
        painter.setPen(kGrey);
        // An invalid url counts as failed at once; otherwise the waiting arc would stand there for
        // good.
        const bool failed = c.host.pictureFailed(url, decodeWidth) || !url.isValid();
        if (failed) {
          painter.setFont(iconFontPx(24));
          painter.drawText(tile, Qt::AlignCenter, iconText(icon::imageOff));  // the broken-image mark
          painter.setFont(c.font);
        } else {
          painter.setPen(QPen(kGrey, 2));
          // Qt counts angles in sixteenths of a degree, so this is three quarters of a circle.
          painter.drawArc(QRectF(tile.center() - QPointF(8, 8), QSizeF(16, 16)), 0, 270 * 16);
        }
      }
      break;
    }
    case Piece::Kind::other:
      painter.setPen(kGrey);
      painter.drawText(piece.box, Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(t.text(TextKey::attachmentUnknownLabel), Qt::ElideRight, piece.box.width()));
      break;
  }
  painter.restore();
}

}  // namespace tovrin::app
