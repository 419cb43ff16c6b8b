/*
 * Draws a scrolling chat list in one widget, laying out the rows near the view and estimating the
 * heights of the others. setModel turns the incoming model into Row objects, reusing those that
 * did not change, and asks for a frame; flushFrame then runs layoutPass, which measures rows,
 * corrects the offset and updates the scroll bar before painting. Offsets, row places and hit
 * areas are in logical pixels, which scale_ converts to the pixels of the viewport widget. Setting
 * a row's width to -1 marks it for measuring, and its index must also be queued so that placeRows
 * refreshes its height. Mouse, touch and key input ends in act, which sends a ListAction out, in a
 * text selection, or in the message sheet that a long press opens.
 */
#include "app/ui/chat/chat_list_view.h"

#include <algorithm>
#include <cmath>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QToolTip>
#include <QTouchEvent>
#include <QWheelEvent>

#include "app/l10n/app_localizations.h"
#include "app/l10n/formatting.h"
#include "app/state/voice_player.h"
#include "app/ui/chat/chat_list_accessible.h"
#include "app/ui/chat/chat_list_row.h"
#include "app/ui/chat/message_sheet.h"
#include "app/ui/chat/network_images.h"
#include "app/ui/chat/row_layout.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"

namespace tovrin::app {

namespace {

// How far around the view rows are laid out; the rest is estimated.
constexpr double kLayoutReachViews = 1.0;
// Larger than the layout reach on purpose: a row just outside the reach keeps its text layout, so
// scrolling back and forth a little does not measure it again.
constexpr double kKeepLayoutViews = 4.0;

// Decides whether setModel may reuse a Row with its measured height and text layout. The index
// check comes first because std::get throws when the two variants hold different types.
bool sameRow(const ChatRow& a, const ChatRow& b) {
  if (a.index() != b.index()) {
    return false;
  }
  if (const auto* ma = std::get_if<MsgRow>(&a)) {
    const auto& mb = std::get<MsgRow>(b);
    return ma->head == mb.head && ma->message == mb.message;
  }
  if (const auto* da = std::get_if<DayRow>(&a)) {
    return da->id == std::get<DayRow>(b).id;
  }
  if (std::holds_alternative<OutboxRow>(a)) {
    return false;  // the item changes in place: measured afresh each time
  }
  // The remaining kind has no content that is compared, so an equal index is enough.
  return true;
}

}  // namespace

// The list starts with its two fixed rows, the top row in front and the spacer at the end.
// setModel carries both over and puts the model's rows between them, so items_ holds two more
// entries than the model.
ChatListView::ChatListView(const AppLocalizations& texts, QWidget* parent)
    : QAbstractScrollArea(parent),
      texts_(texts),
      pictures_(this, [this] { QAbstractScrollArea::viewport()->update(); }) {
  ChatListAccessible::install();
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QAbstractScrollArea::viewport()->setMouseTracking(true);
  QAbstractScrollArea::viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
  setMouseTracking(true);
  QFont f = font();
  f.setPixelSize(kTextPx);
  setFont(f);
  items_ = {Row::make(Row::Kind::top), Row::make(Row::Kind::spacer)};
  placeRows();
}

ChatListView::~ChatListView() {
  if (holdTimer_ != 0 && timers_) {
    timers_->cancel(holdTimer_);
  }
}

// Height of the view in logical pixels. It hides the base class's viewport(), which returns the
// widget, so calls for the widget are written with the class name in front.
double ChatListView::viewport() const {
  return QAbstractScrollArea::viewport()->height() / scale_;
}

double ChatListView::portWidth() const {
  return QAbstractScrollArea::viewport()->width() / scale_;
}

// Changes the zoom and the text size while keeping the reading position. With pixels_ at 300 and
// the scale going from 1 to 2, the saved top is 300 and the new offset is 300 / 2 = 150.
void ChatListView::setScale(double scale, double textFactor) {
  // scale_ is a divisor throughout, so zero, negative and non-finite values fall back to 1.
  const double s = scale > 0 && std::isfinite(scale) ? scale : 1.0;
  const int fontPx = std::max(1, static_cast<int>(std::lround(kTextPx * textFactor)));
  if (s == scale_ && font().pixelSize() == fontPx) {
    return;
  }
  // What the reader sees stays at the top of the view: the offset is in the old logical pixels.
  const double top = scale_ > 0 ? pixels_ * scale_ : 0;
  scale_ = s;
  if (font().pixelSize() != fontPx) {
    QFont f = font();
    f.setPixelSize(fontPx);
    setFont(f);
    for (auto& item : items_) {
      // Text layouts were built with the old font. A change of scale alone keeps them and just has
      // the rows measured again.
      item->text.reset();
    }
  }
  for (auto& item : items_) {
    item->width = -1;
  }
  movedAll();
  pixels_ = top / scale_;
  requestFrame();
  QAbstractScrollArea::viewport()->update();
}

double ChatListView::maxExtent() const {
  // top() for the index past the last row gives the full content height with both paddings.
  // Content shorter than the view gives 0, which also keeps the upper bound of each std::clamp
  // from falling below its lower one.
  return std::max(0.0, top(heights_.size()) - viewport());
}

// Identity of a row across models: the variant index together with the id, so a day and a message
// with the same number stay apart. A row kind without an id gets 0.
ChatListView::RowId ChatListView::rowIdOf(const ChatRow& row) {
  qint64 id = 0;
  if (const auto* m = std::get_if<MsgRow>(&row)) {
    id = m->message.id;
  } else if (const auto* d = std::get_if<DayRow>(&row)) {
    id = d->id;
  } else if (const auto* o = std::get_if<OutboxRow>(&row)) {
    id = o->n;
  }
  return {qsizetype(row.index()), id};
}

void ChatListView::setModel(ChatListModel model) {
  // The 2 stands for the top row and the spacer, which the model does not contain.
  const bool rowsChanged = model.generation != model_.generation || items_.size() != size_t(model.rows.size() + 2);
  const bool looksChanged = model.me != model_.me || model.edits != model_.edits || model.canPin != model_.canPin ||
                            model.touch != model_.touch || model.top != model_.top;
  // Rows whose marks changed: measured again, the rest kept.
  QSet<qint64> marked;
  // Both the old and the new holder of a mark need measuring: when the highlight goes from message
  // 7 to message 9, both ids land in the set.
  for (const auto& [was, now] : {std::pair{model_.editing, model.editing}, std::pair{model_.highlight, model.highlight},
                                 std::pair{model_.confirmDelete, model.confirmDelete}}) {
    if (was != now) {
      if (was) {
        marked.insert(*was);
      }
      if (now) {
        marked.insert(*now);
      }
    }
  }
  model_ = std::move(model);
  // Has to come after the move above, since it reads the player from model_.
  followPlayer();
  if (rowsChanged) {
    // The row at the top of the view stays where the reader sees it, whatever came in above it,
    // so the next pass lays out what will be seen, not what now sits at the old offset.
    std::optional<RowId> held;
    double heldDelta = 0;
    // Without a finished layout, or with places that do not match items_, top() would give
    // meaningless positions, so no row is held.
    if (positioned_ && heights_.size() == qsizetype(items_.size())) {
      // Finds the first model row whose bottom edge lies below the offset. The top row and the
      // spacer are left out, as they exist in every model and mark no reading position.
      for (qsizetype i = std::max<qsizetype>(1, itemAt(pixels_)); i + 1 < qsizetype(items_.size()); ++i) {
        if (top(i + 1) > pixels_) {
          held = rowIdOf(items_[i]->row);
          heldDelta = top(i) - pixels_;
          break;
        }
      }
    }
    qsizetype heldAt = -1;
    QHash<RowId, std::shared_ptr<Row>> kept;
    kept.reserve(model_.rows.size());
    std::vector<std::shared_ptr<Row>> items;
    items.reserve(model_.rows.size() + 2);
    items.push_back(items_.front());
    for (const ChatRow& row : model_.rows) {
      const RowId id = rowIdOf(row);
      // Reuse is by identity and content together. A reused Row brings its measured height and
      // text layout along, so a model that adds one message does not cause the whole list to be
      // measured.
      std::shared_ptr<Row> item = byKey_.value(id);
      if (!item || !sameRow(item->row, row)) {
        // An edited text covers its spoilers again.
        const auto* now = std::get_if<MsgRow>(&row);
        if (item && now && item->message() && item->message()->content != now->message.content) {
          // Must run while item still points to the old row, because the old content is what the
          // new one is compared with.
          revealed_.remove(now->message.id);
        }
        item = Row::make(std::holds_alternative<MsgRow>(row)   ? Row::Kind::message
                         : std::holds_alternative<DayRow>(row) ? Row::Kind::day
                         : std::holds_alternative<NewRow>(row) ? Row::Kind::fresh
                                                               : Row::Kind::outbox);
        item->key = rowKey(row);
        item->row = row;
      }
      if (held && id == *held) {
        heldAt = qsizetype(items.size());
      }
      kept.insert(id, item);
      items.push_back(item);
    }
    items.push_back(items_.back());
    items_ = std::move(items);
    byKey_ = std::move(kept);
    // holding_ stores indices into items_, which have just shifted, so it is rebuilt from the flag
    // that each Row carries.
    holding_.clear();
    for (qsizetype i = 0; i < qsizetype(items_.size()); ++i) {
      if (items_[i]->holding) {
        holding_.push_back(i);
      }
    }
    movedAll();
    if (heldAt >= 0) {
      placeRows();
      // heldDelta is the row's top relative to the view. A row at 480 under an offset of 500 gives
      // -20; if 300 pixels arrive above it, its top becomes 780 and the offset 780 + 20 = 800.
      // When the held row is gone, the old offset stays and the layout pass clamps it.
      pixels_ = std::clamp(top(heldAt) - heldDelta, 0.0, maxExtent());
    }
  }
  if (looksChanged) {
    movedAll();
  }
  for (qsizetype i = 0; i < qsizetype(items_.size()); ++i) {
    Row* item = items_[i].get();
    const Message* m = item->message();
    // Outbox rows change in place and the top row takes its state from the model, so both are
    // measured again with each model, marked or not.
    if (looksChanged || item->kind == Row::Kind::outbox || item->kind == Row::Kind::top ||
        (m && marked.contains(m->id))) {
      item->width = -1;
      moved(i);
    }
    if (item->kind == Row::Kind::top) {
      item->top = model_.top;
    }
  }
  requestFrame();
}

// Runs the callback once, after the next layout pass, when places and heights are up to date. It
// asks for that pass itself, so a callback does not wait for some other change.
void ChatListView::afterFrame(std::function<void()> callback) {
  callbacks_.push_back(std::move(callback));
  requestFrame();
}

void ChatListView::requestFrame() {
  if (framePending_) {
    return;
  }
  framePending_ = true;
  // One coalesced layout pass per turn of the event loop.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // flushFrame can also be called directly and clears the flag, in which case the queued
        // call finds nothing left to do.
        if (framePending_) {
          flushFrame();
        }
      },
      Qt::QueuedConnection);
}

void ChatListView::flushFrame() {
  // Cleared before the work, so that a request made during the pass or by a callback queues
  // another frame instead of being swallowed.
  framePending_ = false;
  layoutPass();
  QAbstractScrollArea::viewport()->update();
  // Listeners hear about the metrics when the extent or the offset differs from what was last
  // reported, not after each frame.
  if (onMetrics && (maxExtent() != lastMax_ || pixels_ != lastPixels_)) {
    lastMax_ = maxExtent();
    lastPixels_ = pixels_;
    onMetrics();
  }
  // Callbacks asked for during these run after the next pass.
  std::vector<std::function<void()>> due;
  // Swapping leaves callbacks_ empty, so a callback may add another one without disturbing the
  // loop below.
  due.swap(callbacks_);
  for (auto& callback : due) {
    callback();
  }
}

// Guesses a row's height without laying out its text. For a message it counts about 7.5 pixels per
// character and 20 per line: 100 characters at width 418 leave 350 for text, 750 / 350 rounds up
// to 3 lines, and with a head the row gets 28 + 60 + 2 = 90. Pins, replies, attachments and
// reactions add fixed amounts.
double ChatListView::estimate(qsizetype item, double width) const {
  const Row& row = *items_.at(item);
  switch (row.kind) {
    case Row::Kind::top:
      return row.top == TopRow::more ? 1 : 48;
    case Row::Kind::spacer:
      return kEndSpacerPx;
    case Row::Kind::day:
      return 32;
    case Row::Kind::fresh:
      return 24;
    case Row::Kind::outbox:
      return 72;
    case Row::Kind::message:
      break;
  }
  if (row.heightAt == width) {
    return row.height;  // laid out before at this width: its place stays where it was
  }
  const auto& m = std::get<MsgRow>(row.row);
  const double textWidth = std::max(40.0, width - 68);
  const double lines = m.message.content.isEmpty() ? 0 : std::ceil(m.message.content.size() * 7.5 / textWidth);
  double h = (m.head ? 8 + 20 : 2) + lines * 20 + 2;
  h += m.message.pin ? 18 : 0;
  h += m.message.reply ? 22 : 0;
  h += m.message.attachments.size() * 170.0;
  h += m.message.reactions.isEmpty() ? 0 : 30;
  return std::max(24.0, h);
}

// Brings heights_ in line with the rows, taking the measured height where there is one and the
// estimate otherwise. A new width, a new row count or a change to all rows rebuilds the table;
// otherwise just the queued indices are updated. Until this runs, top() and itemAt() still answer
// from the old heights.
void ChatListView::placeRows() {
  const double width = portWidth();
  auto heightOf = [&](qsizetype i) {
    const Row& row = *items_[size_t(i)];
    return row.measured(width) ? row.height : estimate(i, width);
  };
  if (allMoved_ || width != placedWidth_ || heights_.size() != qsizetype(items_.size())) {
    std::vector<double> heights(items_.size());
    for (qsizetype i = 0; i < qsizetype(items_.size()); ++i) {
      heights[size_t(i)] = heightOf(i);
    }
    heights_.assign(std::move(heights));
    placedWidth_ = width;
    allMoved_ = false;
  } else {
    for (qsizetype i : moved_) {
      if (i < heights_.size()) {
        heights_.set(i, heightOf(i));
      }
    }
  }
  moved_.clear();
}

// Top edge of a row in list coordinates. An index at or past the end gives the end of the content
// including the lower padding, which maxExtent and the check of a row's bottom edge, top(i + 1),
// depend on.
double ChatListView::top(qsizetype item) const {
  return item < heights_.size() ? kPadPx + heights_.before(item) : kPadPx + heights_.total() + kPadPx;
}

qsizetype ChatListView::itemAt(double y) const {
  // The last item whose top is at most y.
  return heights_.rowAt(y - kPadPx);
}

// Replaces estimates by real heights around the view, frees text layouts far from it, and records
// which rows are ready. It needs a view with a size; before that it just places the rows and syncs
// the scroll bar.
void ChatListView::layoutPass() {
  const double width = portWidth();
  placeRows();
  positioned_ = width > 0 && viewport() > 0;
  if (!positioned_) {
    laidOut_.clear();
    syncScrollBar();
    return;
  }
  // Lay out what is near the view. A row above the view that turns out taller or shorter than
  // its estimate moves the offset with it, so what the reader sees stays still.
  for (int pass = 0; pass < 3; ++pass) {
    // With a view of 800 and an offset of 2000, rows between 1200 and 3600 are laid out.
    const double from = pixels_ - kLayoutReachViews * viewport();
    const double to = pixels_ + (1 + kLayoutReachViews) * viewport();
    double shift = 0;
    bool changed = false;
    for (qsizetype i = itemAt(std::max(0.0, from)); i < qsizetype(items_.size()) && top(i) < to; ++i) {
      Row& row = *items_[i];
      if (row.measured(width)) {
        continue;
      }
      // Taken before measuring, since the row's height is overwritten by it and the difference is
      // needed for the shift.
      const double before = estimate(i, width);
      measure(i, width);
      moved(i);
      // The flag keeps a row from being listed twice in holding_ when it is measured again while
      // still listed.
      if (row.kind == Row::Kind::message && !row.holding) {
        row.holding = true;
        holding_.push_back(i);
      }
      changed = true;
      // Concerns rows lying wholly above the offset. One estimated at 90 that measures 130 adds 40
      // to the shift. The tops read here are still the old ones, because heights_ is not touched
      // until placeRows runs after the loop.
      if (top(i) + before <= pixels_) {
        shift += row.height - before;
      }
    }
    if (!changed) {
      break;
    }
    // The new heights must be in place before the clamp, which takes its upper limit from them.
    placeRows();
    pixels_ = std::clamp(pixels_ + shift, 0.0, maxExtent());
  }
  // Also covers the case where nothing was measured but the content shrank or the view grew.
  pixels_ = std::clamp(pixels_, 0.0, maxExtent());
  // Rows far from the view let go of their text layouts: a flood lays out every row it brings as
  // it passes the bottom. Their heights stay, so nothing moves; they are laid out again on return.
  const double keepFrom = pixels_ - kKeepLayoutViews * viewport();
  const double keepTo = pixels_ + (1 + kKeepLayoutViews) * viewport();
  // Only the rows measured since their last letting go are looked at, not every row.
  for (size_t k = 0; k < holding_.size();) {
    const qsizetype i = holding_[k];
    Row& row = *items_[size_t(i)];
    // With a view of 800 and an offset of 10000, a row is let go once it ends above 6800 or starts
    // below 14000.
    if (row.measured(width) && (top(i + 1) < keepFrom || top(i) > keepTo)) {
      row.text.reset();
      row.hits.clear();
      // Remembering the width at which the height was taken lets estimate return that exact
      // height, so the row keeps its place without its text layout.
      row.heightAt = row.width;
      row.width = -1;
    }
    if (!row.measured(width)) {
      row.holding = false;  // listed again when measured again
      // Removes the entry by moving the last one into its slot. k stays where it is, so the moved
      // entry is looked at next.
      holding_[k] = holding_.back();
      holding_.pop_back();
      continue;
    }
    ++k;
  }
  laidOut_.clear();
  const double from = pixels_ - kLayoutReachViews * viewport();
  const double to = pixels_ + (1 + kLayoutReachViews) * viewport();
  for (qsizetype i = itemAt(std::max(0.0, from)); i < qsizetype(items_.size()) && top(i) < to; ++i) {
    // The final offset can differ from the one the passes used, so a row in range may still be
    // unmeasured; it is left out here.
    if (items_[i]->measured(width)) {
      laidOut_.append(i);
    }
  }
  syncScrollBar();
}

void ChatListView::syncScrollBar() {
  // Setting the range or value makes the bar call scrollContentsBy. The flag stops that from
  // counting as a user scroll and from writing the bar's rounded value back into pixels_.
  syncing_ = true;
  QScrollBar* bar = verticalScrollBar();
  // The bar counts the viewport's own pixels.
  bar->setRange(0, static_cast<int>(std::ceil(maxExtent() * scale_)));
  bar->setPageStep(QAbstractScrollArea::viewport()->height());
  bar->setSingleStep(static_cast<int>(std::lround(40 * scale_)));
  bar->setValue(static_cast<int>(std::lround(pixels_ * scale_)));
  syncing_ = false;
}

// Rows near the view with their keys, tops and heights. Tops are list coordinates, not relative to
// the view, and rows without a key are skipped.
QList<RowBox> ChatListView::laidOut() const {
  QList<RowBox> out;
  out.reserve(laidOut_.size());
  for (qsizetype i : laidOut_) {
    const Row& row = *items_[i];
    if (!row.key.isEmpty()) {
      out.append({row.key, top(i), row.height});
    }
  }
  return out;
}

qsizetype ChatListView::measuredCount() const {
  const double width = portWidth();
  return std::count_if(items_.begin(), items_.end(), [&](const auto& row) { return row->measured(width); });
}

// Common way for wheel, bar and jumps to move the offset. The value is clamped to the present
// heights, which may include estimates, and a move that changes nothing neither repaints nor
// notifies.
void ChatListView::setPixels(double value, bool notify) {
  const double clamped = std::clamp(value, 0.0, maxExtent());
  if (clamped == pixels_) {
    return;
  }
  pixels_ = clamped;
  requestFrame();
  QAbstractScrollArea::viewport()->update();
  if (notify && onScroll) {
    onScroll();
  }
}

// Moves and lays out at once rather than in the next frame, so the places are current on return.
// The metrics are reported even if unchanged, and remembered so that the following frame does not
// report the same values again.
void ChatListView::jumpTo(double offset) {
  setPixels(offset, true);
  layoutPass();
  syncScrollBar();
  if (onMetrics) {
    lastMax_ = maxExtent();
    lastPixels_ = pixels_;
    onMetrics();
  }
}

// Asking for a frame is enough: placeRows compares the width with the one it last used and
// rebuilds the heights if they differ.
void ChatListView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  requestFrame();
}

void ChatListView::scrollContentsBy(int, int) {
  if (syncing_) {
    return;
  }
  // The scroll bar moved by the user.
  const double target = verticalScrollBar()->value() / scale_;
  const ScrollDirection direction = target > pixels_ ? ScrollDirection::forward : ScrollDirection::reverse;
  if (direction != direction_) {
    direction_ = direction;
    if (onUserScroll) {
      onUserScroll(direction_);
    }
  }
  setPixels(target, true);
  // Going back to idle makes the next move of the bar report its direction afresh, even if it goes
  // the same way.
  direction_ = ScrollDirection::idle;
}

void ChatListView::wheelEvent(QWheelEvent* event) {
  // Qt counts a wheel turned away from the user as positive, hence the minus signs. One notch
  // toward the user is -120, which becomes 60 logical pixels further down; devices that give pixel
  // deltas have these divided by the scale.
  const double dy =
      event->pixelDelta().isNull() ? -event->angleDelta().y() / 120.0 * 60 : -event->pixelDelta().y() / scale_;
  if (dy == 0) {
    return;
  }
  const ScrollDirection direction = dy > 0 ? ScrollDirection::forward : ScrollDirection::reverse;
  if (direction != direction_ && onUserScroll) {
    direction_ = direction;
    onUserScroll(direction_);
  }
  direction_ = direction;
  setPixels(pixels_ + dy, true);
  direction_ = ScrollDirection::idle;
  event->accept();
}

// Finds the piece under a point given in logical pixels relative to the view. The pointer refers
// into the row's own list of hits, so it is no longer valid once the row is measured again or let
// go.
const ChatListView::Hit* ChatListView::hitAt(QPointF pos, qsizetype* itemOut) const {
  const double y = pos.y() + pixels_;
  const qsizetype i = itemAt(y);
  if (i >= qsizetype(items_.size())) {
    return nullptr;
  }
  const Row& row = *items_[i];
  const QPointF local(pos.x(), y - top(i));
  const bool barShown = row.message() && hovered_ == row.message()->id && !row.confirming && !model_.touch;
  // Later pieces lie over earlier ones (the bar over the text).
  for (auto it = row.hits.crbegin(); it != row.hits.crend(); ++it) {
    // Skipped are pieces of the hover bar while it is hidden and pieces with neither an action nor
    // a spoiler, so something lying beneath them can still be pressed. act relies on this when it
    // reads hit.action.
    if ((it->barOnly && !barShown) || (!it->action && it->spoiler < 0) || !it->rect.contains(local)) {
      continue;
    }
    if (itemOut) {
      *itemOut = i;
    }
    return &*it;
  }
  return nullptr;
}

std::optional<QRectF> ChatListView::keyRect(const QString& key) const {
  const std::optional<QRectF> box = logicalKeyRect(key);
  if (!box) {
    return std::nullopt;
  }
  return QRectF(box->topLeft() * scale_, box->size() * scale_);
}

// Looks up a row or one of its pieces by key, relative to the view. Rows outside laidOut_ are not
// found, and a piece of the hover bar counts only while the bar is shown.
std::optional<QRectF> ChatListView::logicalKeyRect(const QString& key) const {
  for (qsizetype i : laidOut_) {
    const Row& row = *items_[i];
    const QPointF origin(0, top(i) - pixels_);
    if (row.key == key) {
      return QRectF(origin, QSizeF(portWidth(), row.height));
    }
    const bool barShown = row.message() && hovered_ == row.message()->id && !row.confirming && !model_.touch;
    for (const Hit& hit : row.hits) {
      if (hit.key == key && (!hit.barOnly || barShown)) {
        return hit.rect.translated(origin);
      }
    }
  }
  return std::nullopt;
}

// Presses a piece by its key, at its centre or at an offset from its top left corner given in
// viewport pixels. The point goes through hitAt like a mouse click, so a piece covered by another
// one yields false.
bool ChatListView::press(const QString& key, std::optional<QPointF> at) {
  const std::optional<QRectF> rect = logicalKeyRect(key);
  if (!rect) {
    return false;
  }
  const QPointF pos = at ? rect->topLeft() + toLogical(*at) : rect->center();
  qsizetype item = -1;
  const Hit* hit = hitAt(pos, &item);
  if (!hit || hit->key != key) {
    return false;
  }
  act(item, *hit, QPointF(pos.x(), pos.y() + pixels_ - top(item)));
  return true;
}

// Carries out a press on a piece; local is relative to the row. Uncovering a spoiler is handled
// inside the list, other pieces send their action to onAction.
void ChatListView::act(qsizetype item, const Hit& hit, QPointF local) {
  Row& row = *items_[item];
  if (hit.spoiler >= 0 && row.message()) {
    // Every piece of that spoiler uncovers at once; the row is laid out again.
    revealed_[row.message()->id].insert(hit.spoiler);
    row.text.reset();
    row.width = -1;
    moved(item);
    requestFrame();
    return;
  }
  ListAction action = *hit.action;  // the handler may replace the rows
  if (hit.wave) {
    // Position within the waveform from 0 to 1: with the left edge at 60 and a width of 200, a
    // press at 110 gives 0.25.
    action.fraction = std::clamp((local.x() - hit.rect.left()) / hit.rect.width(), 0.0, 1.0);
  }
  if (onAction) {
    onAction(action);
  }
}

// A repaint is enough here: the hover bar's pieces are checked against hovered_ at the moment they
// are looked up, so no layout pass is asked for.
void ChatListView::setHovered(std::optional<qint64> id) {
  if (hovered_ != id) {
    hovered_ = id;
    QAbstractScrollArea::viewport()->update();
  }
}

void ChatListView::mouseMoveEvent(QMouseEvent* event) {
  const QPointF at = toLogical(event->position());
  // A position outside the message's text leaves selTo_ as it was, so the selection stays within
  // the message where it began.
  if (selecting_ && selMessage_ && (event->buttons() & Qt::LeftButton)) {
    if (const auto pos = textPosAt(*selMessage_, at)) {
      selTo_ = *pos;
      QAbstractScrollArea::viewport()->update();
    }
  }
  // The mouse uses -1 as its pointer id in the long press methods.
  if (holdPointer_ == -1) {
    fingerMove(-1, event->position());
  }
  const double y = at.y() + pixels_;
  const qsizetype i = itemAt(y);
  const Message* m = i < qsizetype(items_.size()) ? items_[i]->message() : nullptr;
  setHovered(m ? std::optional<qint64>(m->id) : std::nullopt);
  const Hit* hit = hitAt(at);
  QAbstractScrollArea::viewport()->setCursor(hit ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void ChatListView::leaveEvent(QEvent* event) {
  setHovered(std::nullopt);
  QAbstractScrollArea::leaveEvent(event);
}

void ChatListView::mousePressEvent(QMouseEvent* event) {
  // Mouse events that Qt makes from touches are left out, since viewportEvent already passes the
  // touch itself to fingerDown.
  if (event->button() == Qt::LeftButton && event->source() == Qt::MouseEventNotSynthesized) {
    fingerDown(-1, event->position(), false);
  }
  if (event->button() == Qt::LeftButton && !model_.touch) {
    const QPointF at = toLogical(event->position());
    const qsizetype i = itemAt(at.y() + pixels_);
    const Message* m = i < qsizetype(items_.size()) ? items_[i]->message() : nullptr;
    // A selection begins on text that is not covered by a pressable piece. A press anywhere else
    // clears selMessage_ and with it the earlier selection.
    const auto pos = m && !hitAt(at) ? textPosAt(m->id, at) : std::nullopt;
    selMessage_ = pos ? std::optional<qint64>(m->id) : std::nullopt;
    selecting_ = pos.has_value();
    if (pos) {
      selFrom_ = selTo_ = *pos;
      // The copy shortcut arrives through keyPressEvent, which needs the keyboard focus.
      setFocus();
    }
    QAbstractScrollArea::viewport()->update();
  }
  QAbstractScrollArea::mousePressEvent(event);
}

// Ends the long press first, then a selection, and treats what remains as a click. A press on text
// without a drag leaves both ends equal, so the selection is dropped and the release goes on as a
// click.
void ChatListView::mouseReleaseEvent(QMouseEvent* event) {
  if (holdPointer_ == -1) {
    fingerEnd(-1);
  }
  if (selecting_) {
    selecting_ = false;
    if (selFrom_ != selTo_) {
      return;  // a drag selects; it presses nothing
    }
    selMessage_.reset();
  }
  if (event->button() != Qt::LeftButton) {
    return;
  }
  qsizetype item = -1;
  const QPointF at = toLogical(event->position());
  const Hit* hit = hitAt(at, &item);
  if (!hit) {
    return;
  }
  act(item, *hit, QPointF(at.x(), at.y() + pixels_ - top(item)));
}

bool ChatListView::viewportEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      auto* touch = static_cast<QTouchEvent*>(event);
      for (const QEventPoint& point : touch->points()) {
        if (point.state() == QEventPoint::Pressed) {
          fingerDown(point.id(), point.position(), true);
        } else if (point.state() == QEventPoint::Released || event->type() == QEvent::TouchCancel) {
          // A cancelled touch ends the hold for points that are merely moving or resting too, so
          // no sheet opens after the system has taken the gesture over.
          fingerEnd(point.id());
        } else {
          fingerMove(point.id(), point.position());
        }
      }
      // Taps still reach the list as the mouse events Qt makes of them.
      return QAbstractScrollArea::viewportEvent(event);
    }
    default:
      break;
  }
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QPointF at = toLogical(help->pos());
    const double y = at.y() + pixels_;
    const qsizetype i = itemAt(y);
    if (i < qsizetype(items_.size())) {
      const QPointF local(at.x(), y - top(i));
      // Unlike hitAt, this also considers pieces that have a tip but no action.
      for (const Hit& hit : items_[i]->hits) {
        if (!hit.tip.isEmpty() && hit.rect.contains(local)) {
          QToolTip::showText(help->globalPos(), plainToolTip(hit.tip), this);
          return true;
        }
      }
    }
    QToolTip::hideText();
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void ChatListView::paintEvent(QPaintEvent*) {
  QPainter painter(QAbstractScrollArea::viewport());
  // From here on rows are drawn in logical pixels, the same units in which they were measured.
  painter.scale(scale_, scale_);
  const double width = portWidth();
  const double bottom = pixels_ + viewport();
  // A paint can come between a new model and the layout pass it asked for: only the rows that
  // have a place yet are drawn, the pass draws the rest.
  const qsizetype placed = std::min(qsizetype(items_.size()), heights_.size());
  if (placed <= 0) {
    return;
  }
  for (qsizetype i = itemAt(pixels_); i < placed && top(i) < bottom; ++i) {
    if (!items_[i]->measured(width)) {
      continue;  // laid out by the pass this paint's frame asked for
    }
    paintRow(painter, i, top(i) - pixels_);
  }
}

// Has the row's layout object measure it at the given width. Old hits are cleared first so that
// outdated pieces do not stay pressable next to the new ones.
void ChatListView::measure(qsizetype index, double width) {
  Row& row = *items_.at(index);
  row.hits.clear();
  row.width = width;
  const QFont f = font();
  row.layout->measure(row, RowContext{texts_, model_, f, width, hovered_, *this});
}

void ChatListView::paintRow(QPainter& painter, qsizetype index, double y) const {
  const Row& row = *items_.at(index);
  const QFont f = font();
  painter.save();
  // Each row paints from its own origin at 0; save and restore keep this offset from adding up
  // over the rows.
  painter.translate(0, y);
  row.layout->paint(painter, row, RowContext{texts_, model_, f, portWidth(), hovered_, *this});
  painter.restore();
}

QSet<int> ChatListView::revealedIn(qint64 messageId) const {
  return revealed_.value(messageId);
}

// Asks the player for a recording once per attachment, however often the row asks. followPlayer
// empties the record when the player changes.
void ChatListView::prepareVoice(const QString& attachmentId, const QUrl& url) const {
  if (!model_.voicePlayer || prepared_.contains(attachmentId)) {
    return;
  }
  prepared_.insert(attachmentId);
  auto task = model_.voicePlayer->prepare(attachmentId, url);  // downloads and decodes in the background
  Q_UNUSED(task);
}

std::optional<MessageTextLayout::Selection> ChatListView::selectionIn(qint64 messageId) const {
  return selectionOf(messageId);
}

// Physical pixels per logical pixel: a device ratio of 2 at a scale of 1.5 gives 3.
double ChatListView::pictureRatio() const {
  return QAbstractScrollArea::viewport()->devicePixelRatioF() * scale_;
}

AvatarLook ChatListView::avatarLook(const QString& userName, const std::optional<Profile>& profile) const {
  AvatarLook look{userName, static_cast<int>(rowlook::kAvatar), false, false, std::nullopt};
  if (profile && profile->accent && pictures_.files().accentColor) {
    look.accent = pictures_.files().accentColor(*profile->accent);
  }
  return look;
}

QImage ChatListView::avatarPicture(const std::optional<Profile>& profile) const {
  if (!profile || !profile->avatar || !pictures_.files().fileUri) {
    return {};
  }
  // Twice the size, never the picture's own; a failure keeps the initial.
  return fetchPicture(pictures_.files().fileUri(*profile->avatar), static_cast<int>(rowlook::kAvatar) * 2);
}

// Empty for an unknown message and also for one whose row currently has no text layout, such as a
// row far from the view.
QString ChatListView::shownText(qint64 messageId) const {
  const auto item = byKey_.value(messageRowId(messageId));
  return item && item->text ? item->text->shownText() : QString();
}

}  // namespace tovrin::app

namespace tovrin::app {

// Ties the list to the model's player. It returns early for the same player, so calling it with
// each model does not add a second connection.
void ChatListView::followPlayer() {
  if (player_ == model_.voicePlayer) {
    return;
  }
  disconnect(playerChanged_);
  player_ = model_.voicePlayer;
  // The ids were prepared on the previous player; the new one has to be asked again.
  prepared_.clear();
  if (!player_) {
    return;
  }
  // The bubbles follow the player: their buttons, bars and times are measured again.
  playerChanged_ = connect(player_, &VoicePlayer::changed, this, [this] {
    for (qsizetype i = 0; i < qsizetype(items_.size()); ++i) {
      const Message* m = items_[i]->message();
      // Just messages with a voice attachment are measured again, so playback progress does not
      // disturb the other rows.
      if (m && std::any_of(m->attachments.begin(), m->attachments.end(),
                           [](const Attachment& a) { return a.mime == QLatin1String("audio/ogg"); })) {
        items_[i]->width = -1;
        moved(i);
      }
    }
    requestFrame();
  });
}

void ChatListView::setAvatarFiles(AvatarFiles files) {
  pictures_.setFiles(std::move(files));
  for (auto& item : items_) {
    item->width = -1;
  }
  movedAll();
  requestFrame();
}

QImage ChatListView::picture(const QUrl& url, int width) const {
  return pictures_.held(url, width);
}

bool ChatListView::pictureFailed(const QUrl& url, int width) const {
  return pictures_.failed(url, width);
}

QImage ChatListView::fetchPicture(const QUrl& url, int width) const {
  return pictures_.fetch(url, width);
}

}  // namespace tovrin::app

namespace tovrin::app {

// Starts a long press on the message under the pointer. It is a no-op without timers, off any
// message, or on a message whose delete is waiting for confirmation.
void ChatListView::fingerDown(int pointer, QPointF pos, bool touch) {
  // A mouse never starts it on the desktop layout; the touch layout takes any long press.
  if (!timers_ || (!touch && !model_.touch)) {
    return;
  }
  pos = toLogical(pos);
  const qsizetype i = itemAt(pos.y() + pixels_);
  const Message* m = i < qsizetype(items_.size()) ? items_[i]->message() : nullptr;
  if (!m || model_.confirmDelete == m->id) {
    return;
  }
  if (holdTimer_ != 0) {
    timers_->cancel(holdTimer_);
  }
  holdPointer_ = pointer;
  downAt_ = pos;
  // Stores the message id rather than the row index, because a new model may shift the rows while
  // the finger is held down.
  holdMessage_ = m->id;
  const QPointer<ChatListView> self(this);
  holdTimer_ = timers_->start(model_.touch ? kLongPressMs : kHoldMs, [self] {
    if (!self) {
      return;
    }
    // The timer has fired, so its id is cleared at once; otherwise fingerEnd or the destructor
    // would cancel a timer that is no longer running. Pointer and message are cleared before the
    // sheet opens for the same reason of leaving no hold behind.
    self->holdTimer_ = 0;
    const std::optional<int> held = std::exchange(self->holdPointer_, std::nullopt);
    const std::optional<qint64> id = std::exchange(self->holdMessage_, std::nullopt);
    if (held && id && self->isVisible()) {
      self->openSheet(*id);
    }
  });
}

void ChatListView::fingerMove(int pointer, QPointF pos) {
  if (holdPointer_ != pointer) {
    return;
  }
  // Straight distance from the point of contact in logical pixels. Going beyond the limit makes
  // the gesture a scroll or a drag, and the hold ends without a sheet.
  if (QLineF(downAt_, toLogical(pos)).length() > kHoldSlopPx) {
    fingerEnd(pointer);
  }
}

// Ends the hold of this pointer and ignores others, so lifting a second finger does not stop the
// first one's hold.
void ChatListView::fingerEnd(int pointer) {
  if (holdPointer_ != pointer) {
    return;
  }
  if (holdTimer_ != 0 && timers_) {
    timers_->cancel(holdTimer_);
  }
  holdTimer_ = 0;
  holdPointer_.reset();
  holdMessage_.reset();
}

MessageSheet* ChatListView::sheet() const {
  return sheet_.data();
}

// Builds the action sheet for a message and shows it, closing one that is still open. It returns
// null if the message is not in the list or its delete is waiting for confirmation.
MessageSheet* ChatListView::openSheet(qint64 messageId) {
  const auto item = byKey_.value(messageRowId(messageId));
  const Message* found = item ? item->message() : nullptr;
  if (!found || model_.confirmDelete == messageId) {
    return nullptr;  // no sheet while the delete waits for a yes
  }
  // The sheet keeps what it was opened with, whatever happens to the row.
  const Message m = *found;
  const AppLocalizations& t = texts_;
  // Editing and deleting require edits to be allowed, a known user, and that user being the
  // author.
  const bool own = model_.edits && model_.me && m.authorId == *model_.me;
  auto send = [this](ListAction::Kind kind, qint64 id) {
    // A line of the sheet may be triggered after the list is gone, so the handler holds a guarded
    // pointer and looks up onAction at that moment.
    return [guard = QPointer<ChatListView>(this), kind, id] {
      if (guard && guard->onAction) {
        ListAction action;
        action.kind = kind;
        action.id = id;
        guard->onAction(action);
      }
    };
  };
  const QString id = QString::number(m.id);
  QList<MessageSheet::Line> lines;
  lines.append({QStringLiteral("sheet-reply-") + id, t.text(TextKey::chatReplyLabel), icon::reply, false,
                send(ListAction::Kind::reply, m.id)});
  lines.append({QStringLiteral("sheet-react-") + id, t.text(TextKey::chatReactLabel), icon::react, false,
                send(ListAction::Kind::react, m.id)});
  if (model_.canPin) {
    lines.append({QStringLiteral("sheet-pin-") + id,
                  t.text(m.pin ? TextKey::chatUnpinMessageLabel : TextKey::chatPinMessageLabel),
                  m.pin ? icon::unpin : icon::pin, false,
                  send(m.pin ? ListAction::Kind::unpin : ListAction::Kind::pin, m.id)});
  }
  if (own) {
    lines.append({QStringLiteral("sheet-edit-") + id, t.text(TextKey::chatEditMessageLabel), icon::edit, false,
                  send(ListAction::Kind::edit, m.id)});
  }
  if (!m.content.isEmpty()) {
    lines.append({QStringLiteral("sheet-copy-") + id, t.text(TextKey::chatCopyLabel), icon::copy, false,
                  send(ListAction::Kind::copy, m.id)});
  }
  if (own) {
    lines.append({QStringLiteral("sheet-delete-") + id, t.text(TextKey::chatDeleteMessageLabel), icon::trash, true,
                  send(ListAction::Kind::askDelete, m.id)});
  }
  // A nickname comes first; the author name in the message is used when there is no lookup or it
  // returns nothing.
  const QString name = model_.nicknameOf ? model_.nicknameOf(m.authorId).value_or(m.author) : m.author;
  const QString title = name + QStringLiteral(" · ") + fullTime(t, _local(m.createdAt));
  if (sheet_ && sheet_->isVisible()) {
    sheet_->reject();  // a closed one already said so
  }
  auto* sheet = new MessageSheet(QStringLiteral("sheet-title-") + id, title, lines, window());
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = sheet;
  sheet->open();
  return sheet;
}

}  // namespace tovrin::app

namespace tovrin::app {

// Turns a point in the view into a position in a message's text. It gives nothing if the row has
// no text layout or the point is more than 4 pixels above or below the text: for a height of 40
// the accepted range is -4 to 44.
std::optional<MessageTextLayout::Pos> ChatListView::textPosAt(qint64 messageId, QPointF pos) const {
  const auto item = byKey_.value(messageRowId(messageId));
  if (!item || !item->text) {
    return std::nullopt;
  }
  // byKey_ leads to the row but not to its index, which top() needs, hence the search.
  const auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) {
    return std::nullopt;
  }
  const double rowTop = top(it - items_.begin()) - pixels_;
  const QPointF local = pos - QPointF(item->textLeft, rowTop + item->textTop);
  if (local.y() < -4 || local.y() > item->text->height() + 4) {
    return std::nullopt;
  }
  return item->text->positionAt(local);
}

// Equal ends mean a plain click, which counts as no selection.
std::optional<MessageTextLayout::Selection> ChatListView::selectionOf(qint64 messageId) const {
  if (selMessage_ != messageId || selFrom_ == selTo_) {
    return std::nullopt;
  }
  return MessageTextLayout::Selection{selFrom_, selTo_};
}

QString ChatListView::selectedText() const {
  if (!selMessage_ || selFrom_ == selTo_) {
    return {};
  }
  const auto item = byKey_.value(messageRowId(*selMessage_));
  return item && item->text ? item->text->textBetween(selFrom_, selTo_) : QString();
}

// Performs a whole drag by sending press, move and release through the real handlers. Points are
// in viewport pixels, as in genuine mouse events.
void ChatListView::selectDrag(QPointF from, QPointF to) {
  QMouseEvent press(QEvent::MouseButtonPress, from, from, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  mousePressEvent(&press);
  // A move has no button of its own; the held left button goes into the buttons field, which
  // mouseMoveEvent checks.
  QMouseEvent move(QEvent::MouseMove, to, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  mouseMoveEvent(&move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  mouseReleaseEvent(&release);
}

void ChatListView::keyPressEvent(QKeyEvent* event) {
  // Without selected text the key goes to the base class like any other.
  if (event->matches(QKeySequence::Copy) && !selectedText().isEmpty()) {
    QGuiApplication::clipboard()->setText(selectedText());
    event->accept();
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void ChatListView::contextMenuEvent(QContextMenuEvent* event) {
  if (selectedText().isEmpty()) {
    return;
  }
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Taken now because popup returns immediately, and the selection may have changed by the time
  // the entry is chosen.
  const QString text = selectedText();
  menu->addAction(texts_.text(TextKey::chatCopyLabel), this, [text] { QGuiApplication::clipboard()->setText(text); });
  menu->popup(event->globalPos());
}

}  // namespace tovrin::app
