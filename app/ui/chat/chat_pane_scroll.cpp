// The reader's place in the chat pane: following the end, the reading anchor over merged older
// pages, the seek to the first unread message, and jumps. Positions come from the rows laid out
// near the view and estimates from them, corrected over the following frames.

#include <algorithm>
#include <cmath>

#include "app/l10n/app_localizations.h"
#include "app/ui/chat/chat_pane.h"

namespace tovrin::app {

namespace {

// Differences of up to half a pixel count as no movement, which absorbs rounding in positions and
// extents.
constexpr double kMovedPx = 0.5;
// Limits on the follow-up passes of _restoreAnchor: few once the anchor row is laid out, more
// while its place is an estimate, since each estimated jump covers a bounded distance.
constexpr int kRestoreLaidOut = 4;
constexpr int kRestoreEstimated = 20;
constexpr int kBottomTries = 3;
constexpr int kEstimateViews = 4;

// Gives 42 for "message-42", and none for keys of other rows such as "new-marker" or when the rest
// is not a number.
std::optional<qint64> messageIdOf(const QString& key) {
  static const QString prefix = QStringLiteral("message-");
  if (!key.startsWith(prefix)) {
    return std::nullopt;
  }
  bool ok = false;
  const qint64 id = key.mid(prefix.size()).toLongLong(&ok);
  return ok ? std::optional<qint64>(id) : std::nullopt;
}

QString messageKey(qint64 id) {
  return QStringLiteral("message-%1").arg(id);
}

}  // namespace

void ChatPane::_onScroll() {
  ScrollList& list = *scrollList_;
  // The reader's own scroll cancels a pending move to the end. lastPixels is recorded only while
  // nothing scrolls, so that _onMetrics can tell a view that moved from one whose content grew.
  if (list.userDirection() != ScrollDirection::idle) {
    scroll_.stickingToBottom = false;
  } else if (!list.scrolling()) {
    scroll_.lastPixels = list.pixels();
  }
  const double toEnd = list.maxExtent() - list.pixels();
  const bool atEnd = toEnd < kAtEndPx;
  const bool far = toEnd > kFarPx;
  bool changed = false;
  if (far != scroll_.farFromBottom) {
    scroll_.farFromBottom = far;
    changed = true;
  }
  const bool endChanged = atEnd != scroll_.atBottom;
  // The second case clears the new-message marks when they were set while the view was already at
  // the end, where atBottom does not change.
  if (endChanged || (atEnd && scroll_.newBelow)) {
    scroll_.atBottom = atEnd;
    if (atEnd) {
      scroll_.newBelow = false;
      scroll_.newBelowCount = 0;
      scroll_.newBelowUncounted = false;
    }
    changed = true;
  }
  if (changed) {
    _refreshOverlays();
  }
  // During a seek the jumps are not the reader's, so the end is not reported here; _endSeek
  // reports it once the view has settled.
  if (endChanged && !scroll_.seeking) {
    _reportEnd();
  }
  _maybeLoadOlder();
}

void ChatPane::_onUserScroll(ScrollDirection direction) {
  if (direction == ScrollDirection::idle) {
    return;
  }
  // _seek and _restoreAnchor read this count to notice that the reader has taken over, and then
  // stop moving the view.
  ++scroll_.userScrolls;
  if (scroll_.seeking) {
    _endSeek();
  }
}

void ChatPane::_onMetrics() {
  ScrollList& list = *scrollList_;
  const bool moved = std::abs(list.pixels() - scroll_.lastPixels) > kMovedPx;
  const std::optional<double> previousMax = scroll_.lastMaxExtent;
  scroll_.lastMaxExtent = list.maxExtent();
  scroll_.lastPixels = list.pixels();
  const bool far = list.maxExtent() - list.pixels() > kFarPx;
  if (far != scroll_.farFromBottom) {
    scroll_.farFromBottom = far;
    _afterFrame([this] { _refreshOverlays(); });
  }
  // Acts only when the content grew under a view that stood still. With pixels unchanged at 800,
  // an extent going from 800 to 840 leaves the reader 40 px short of the end, which _keepInView
  // makes up. The first report has no earlier extent and does nothing.
  if (previousMax && !moved && list.maxExtent() - *previousMax > kMovedPx) {
    _keepInView();
  }
}

void ChatPane::_keepInView() {
  ScrollList& list = *scrollList_;
  // A pending anchor, a seek or a running scroll already decides the position; a jump from here
  // would fight it.
  if (!list.hasPosition() || scroll_.anchorId || scroll_.anchorMaxExtent || scroll_.seeking || list.scrolling()) {
    return;
  }
  std::optional<double> target = scroll_.atBottom ? std::optional<double>(list.maxExtent()) : std::nullopt;
  // The message being edited takes precedence over the end. Its reveal starts from the end
  // position when the view was there, so the view stays at the end if the row is wholly visible
  // from it.
  if (editing_) {
    if (const auto reveal = _revealTarget(*editing_, target.value_or(list.pixels()))) {
      target = reveal;
    }
  }
  if (target) {
    _jumpTo(*target);
  }
}

// Jumps to the end over several frames, because laying out the rows there can change maxExtent.
// Starting at tries 0, it makes at most three jumps before it stops; a scroll by the reader clears
// stickingToBottom and ends it earlier.
void ChatPane::_scrollToBottom(int tries) {
  scroll_.stickingToBottom = true;
  scrollList_->requestFrame();
  _afterFrame([this, tries] {
    ScrollList& list = *scrollList_;
    if (!list.hasPosition() || !scroll_.stickingToBottom) {
      return;
    }
    if (std::abs(list.pixels() - list.maxExtent()) > kMovedPx && tries < kBottomTries) {
      list.jumpTo(list.maxExtent());
      if (!scroll_.atBottom) {
        scroll_.atBottom = true;
        _reportEnd();
      }
      _scrollToBottom(tries + 1);
      return;
    }
    scroll_.stickingToBottom = false;
    _maybeLoadOlder();
  });
}

void ChatPane::_open() {
  if (scroll_.seeking) {
    _seekLater();
  } else {
    _scrollToBottom();
  }
}

// Decides what a changed message list does to the view: a first filling opens at the unread
// message or the end, older messages in front keep the reading place, and newer ones either scroll
// to the end or are marked as new below.
void ChatPane::_rowsChanged(const MessageList& oldList, const MessageList& newList) {
  if (oldList.isEmpty()) {
    if (newList.isEmpty()) {
      _seekLater();
    } else {
      _open();
    }
    return;
  }
  if (newList.isEmpty()) {
    return;
  }
  const std::optional<qint64> me = world_->me ? std::optional<qint64>(world_->me->id) : std::nullopt;
  const Message newest = newList.last();
  // Growth is judged by the newest id, not by the list's size, since an older page also makes the
  // list longer.
  const bool grew = newest.id > oldList.last().id;
  const bool mine = me && newest.authorId == *me;
  if (scroll_.seeking) {
    // The place where the seek will stop is not known yet, so the new messages are marked without
    // a count.
    if (grew && !mine) {
      scroll_.newBelow = true;
      scroll_.newBelowUncounted = true;
      _refreshOverlays();
    }
    _seekLater();
    return;
  }
  ScrollList& list = *scrollList_;
  if (newList.first().id < oldList.first().id && list.hasPosition()) {
    // Without an anchor row from _captureAnchor, the extent and position are noted here so that
    // _restoreAnchor can keep the distance from the end.
    if (!scroll_.anchorId) {
      scroll_.anchorMaxExtent = list.maxExtent();
      scroll_.anchorPixels = list.pixels();
    }
    list.requestFrame();
    _afterFrame([this] { _restoreAnchor(); });
  }
  if (!grew) {
    return;
  }
  if (!scroll_.atBottom && !mine) {
    const qint64 oldNewest = oldList.last().id;
    qint64 added = 0;
    // Counts back from the newest: with 40 as the old newest and 40, 41, 42 now at the end, two
    // are added. The reader's own message skips this branch and scrolls to the end.
    for (qsizetype i = newList.size() - 1; i >= 0 && newList.at(i).id > oldNewest; --i) {
      ++added;
    }
    scroll_.newBelow = true;
    scroll_.newBelowCount += added;
    _refreshOverlays();
    return;
  }
  _scrollToBottom();
}

// ---- the reading anchor ----

void ChatPane::_captureAnchor() {
  ScrollList& list = *scrollList_;
  scroll_.anchorMaxExtent = list.maxExtent();
  scroll_.anchorPixels = list.pixels();
  scroll_.anchorUserScrolls = scroll_.userScrolls;
  scroll_.anchorId.reset();
  const double top = list.pixels();
  const double line = top + list.viewport() / 3;
  const ChannelLog log = _chatLog();
  const std::optional<qint64> oldest =
      log.messages.isEmpty() ? std::nullopt : std::optional<qint64>(log.messages.first().id);
  std::optional<double> best;
  for (const RowBox& box : list.laidOut()) {
    const std::optional<qint64> id = messageIdOf(box.key);
    // The oldest loaded message is passed over: it is the row that an older page is joined to.
    if (!id || id == oldest) {
      continue;
    }
    if (box.top + box.height <= top || box.top >= top + list.viewport()) {
      continue;
    }
    const double distance = std::abs(box.top - line);
    if (!best || distance < *best) {
      best = distance;
      scroll_.anchorId = id;
      scroll_.anchorDelta = top - box.top;
    }
  }
}

void ChatPane::_dropAnchor() {
  scroll_.anchorId.reset();
  scroll_.anchorMaxExtent.reset();
  scroll_.anchorPixels.reset();
}

// Puts the anchor row back where it was in the view, pass by pass, since every jump may lay out
// other rows and shift the heights above it. Follow-up passes give up as soon as the reader has
// scrolled since the capture.
void ChatPane::_restoreAnchor(int attempt) {
  ScrollList& list = *scrollList_;
  if (!list.hasPosition()) {
    return;
  }
  if (attempt > 0 && scroll_.userScrolls != scroll_.anchorUserScrolls) {
    _dropAnchor();
    return;
  }
  std::optional<double> target;
  bool laidOut = false;
  if (scroll_.anchorId) {
    if (const auto box = _rowBox(messageKey(*scroll_.anchorId))) {
      laidOut = true;
      target = box->top + scroll_.anchorDelta;
    } else if (const auto estimate = _steer(*scroll_.anchorId)) {
      // An estimate may be far off, so one pass moves at most kEstimateViews view heights; the
      // next pass estimates again from the rows then laid out.
      const double reach = kEstimateViews * list.viewport();
      target = std::clamp(*estimate + scroll_.anchorDelta, list.pixels() - reach, list.pixels() + reach);
    }
  }
  if (!target && attempt == 0 && scroll_.anchorMaxExtent && scroll_.anchorPixels) {
    // The reader keeps the same distance from the end.
    target = *scroll_.anchorPixels + (list.maxExtent() - *scroll_.anchorMaxExtent);
  }
  if (target) {
    _jumpTo(*target);
  }
  if (scroll_.anchorId && attempt < (laidOut ? kRestoreLaidOut : kRestoreEstimated)) {
    list.requestFrame();
    _afterFrame([this, attempt] { _restoreAnchor(attempt + 1); });
    return;
  }
  _dropAnchor();
  _maybeLoadOlder();
}

// Estimates the top of a row that is not laid out from the mean height of those that are. If rows
// 40 to 49 span 2000 to 2600, the mean is 60: row 30 is put at 2000 - 10 * 60 = 1400, and row 55
// at 2600 + 5 * 60 = 2900. Gives none when the message is not among the rows or no message row is
// laid out.
std::optional<double> ChatPane::_steer(qint64 id) {
  list_.lastRows = _rows();
  QHash<qint64, qsizetype> index;
  qsizetype target = -1;
  for (qsizetype i = 0; i < list_.lastRows.size(); ++i) {
    if (const auto* row = std::get_if<MsgRow>(&list_.lastRows.at(i))) {
      // The index counts rows of all kinds, so rows between messages have their share in the mean
      // and in the distance.
      index.insert(row->message.id, i);
      if (row->message.id == id) {
        target = i;
      }
    }
  }
  if (target < 0) {
    return std::nullopt;
  }
  struct Laid {
    qsizetype index;
    double top;
    double height;
  };
  QList<Laid> laid;
  for (const RowBox& box : scrollList_->laidOut()) {
    if (const auto mid = messageIdOf(box.key); mid && index.contains(*mid)) {
      laid.append({index.value(*mid), box.top, box.height});
    }
  }
  if (laid.isEmpty()) {
    return std::nullopt;
  }
  std::sort(laid.begin(), laid.end(), [](const Laid& a, const Laid& b) { return a.index < b.index; });
  const Laid& first = laid.first();
  const Laid& last = laid.last();
  const double mean = (last.top + last.height - first.top) / static_cast<double>(last.index - first.index + 1);
  if (target > last.index) {
    return last.top + last.height + static_cast<double>(target - last.index - 1) * mean;
  }
  return first.top - static_cast<double>(first.index - target) * mean;
}

// ---- the seek to the first unread message ----

void ChatPane::_seekLater() {
  if (!scroll_.seeking || scroll_.seekScheduled) {
    return;
  }
  scroll_.seekScheduled = true;
  scrollList_->requestFrame();
  _afterFrame([this] {
    scroll_.seekScheduled = false;
    _seek();
  });
}

// One step of the seek per call: wait for messages, find the first unread id, load older pages up
// to it, then approach the marker. Steps that move the view schedule another pass, because
// positions are known only after the next layout.
void ChatPane::_seek() {
  if (!scroll_.seeking) {
    return;
  }
  if (scroll_.userScrolls > 0) {
    _endSeek();
    return;
  }
  const ChannelLog log = _chatLog();
  const bool stale = _stale();
  if (!log.loaded || stale || log.messages.isEmpty()) {
    if (history_.loadFailed) {
      _endSeek(true);
    } else if (log.loaded && !stale) {
      _endSeek(true);
    }
    return;  // otherwise the load's end schedules the next pass
  }
  // Bounds the seek when the layout does not settle; the view then goes to the end.
  if (++scroll_.seekPasses > kSeekPasses) {
    _endSeek(true);
    return;
  }
  ScrollList& list = *scrollList_;
  if (!list.hasPosition()) {
    _seekLater();
    return;
  }
  if (!history_.newFrom) {
    _resolveNewFrom();
    if (history_.newFrom) {
      rebuild();
      _seekLater();
    } else {
      _endSeek(true);
    }
    return;
  }
  // newFrom need not be a loaded message itself: with newFrom 57 and messages 55 and 60, the
  // target is 60. If all loaded messages are older, nothing is unread and the seek ends at the
  // bottom.
  std::optional<qint64> target;
  for (const Message& m : log.messages) {
    if (m.id >= *history_.newFrom) {
      target = m.id;
      break;
    }
  }
  if (!target) {
    _endSeek(true);
    return;
  }
  // The first unread message may lie before the oldest loaded one. A load already running is
  // waited for and not counted; when the loads are used up or one failed, the seek goes on with
  // the oldest message at hand.
  if (log.hasMore && *history_.newFrom < log.messages.first().id && scroll_.seekLoads < kSeekLoads &&
      !history_.loadFailed) {
    if (_loading()) {
      auto wait = _seekAfterLoads();
      Q_UNUSED(wait);
    } else {
      ++scroll_.seekLoads;
      spawnLoad(log.messages.first().id);
    }
    return;
  }
  if (const auto marker = _rowBox(QStringLiteral("new-marker"))) {
    // A marker this low cannot be brought to the top of the view, so the end is the right place.
    if (marker->top >= list.maxExtent() - kMovedPx) {
      _endSeek(true);
      return;
    }
    _jumpTo(marker->top - kMarkerGapPx);
    // The jump is repeated for a few passes, as rows laid out around the marker may still shift
    // it.
    if (++scroll_.markerPasses >= kMarkerPasses) {
      _endSeek();
      return;
    }
  } else {
    double goal = list.pixels();
    if (scroll_.seekPasses == 1) {
      goal = list.maxExtent();  // lays out the rows at the end
    } else if (const auto estimate = _steer(*target)) {
      const double reach = kEstimateViews * list.viewport();
      goal = std::clamp(*estimate - kMarkerGapPx, list.pixels() - reach, list.pixels() + reach);
    }
    _jumpTo(goal);
  }
  _seekLater();
}

QCoro::Task<void> ChatPane::_seekAfterLoads() {
  // One waiter is enough; further passes that meet a running load return here.
  if (scroll_.seekWaiting) {
    co_return;
  }
  const QPointer<ChatPane> self(this);
  const HistoryLoads* loads = deps_.loads ? deps_.loads : ownLoads_.get();
  // The loads are gathered before the first await, because the pane may be gone after it; no
  // member is touched again until self has been checked.
  QList<HistoryLoadPtr> running;
  for (bool older : {false, true}) {
    if (HistoryLoadPtr load = loads->find(channel_.id, older)) {
      running.append(load);
    }
  }
  // The load ended in the meantime, so the seek can go on at once.
  if (running.isEmpty()) {
    _seekLater();
    co_return;
  }
  scroll_.seekWaiting = true;
  bool failed = false;
  for (const HistoryLoadPtr& load : running) {
    auto wait = load->wait();
    const bool merged = co_await std::move(wait);
    failed = failed || !merged;
  }
  if (!self) {
    co_return;
  }
  scroll_.seekWaiting = false;
  if (!scroll_.seeking) {
    co_return;
  }
  if (failed) {
    // loadFailed also keeps the next pass from asking for more older pages.
    history_.loadFailed = true;
    rebuild();
  }
  _seekLater();
}

// Ends the seek once; later calls find seeking cleared and return. With atEnd the marks are set at
// once, as _scrollToBottom moves the view only in later frames. Otherwise they follow from where
// the view stands, and what lies below is marked new without a count.
void ChatPane::_endSeek(bool atEnd) {
  if (!scroll_.seeking) {
    return;
  }
  scroll_.seeking = false;
  ScrollList& list = *scrollList_;
  if (atEnd) {
    scroll_.atBottom = true;
    scroll_.newBelow = false;
    scroll_.newBelowCount = 0;
    scroll_.newBelowUncounted = false;
    _scrollToBottom();
  } else if (list.hasPosition()) {
    const double toEnd = list.maxExtent() - list.pixels();
    scroll_.atBottom = toEnd < kAtEndPx;
    scroll_.newBelow = !scroll_.atBottom;
    scroll_.newBelowUncounted = !scroll_.atBottom;
    scroll_.farFromBottom = toEnd > kFarPx;
    _maybeLoadOlder();
  }
  rebuild();
  _reportEnd();
}

// ---- jumps ----

void ChatPane::_jumpToMessage(qint64 id) {
  ScrollList& list = *scrollList_;
  qsizetype at = -1;
  for (qsizetype i = 0; i < list_.lastRows.size(); ++i) {
    if (const auto* row = std::get_if<MsgRow>(&list_.lastRows.at(i)); row && row->message.id == id) {
      at = i;
      break;
    }
  }
  if (at < 0 || !list.hasPosition()) {
    return;
  }
  // A first guess that takes rows as equally high and aims a third down the view: row 50 of 200,
  // with an extent of 9000 and a view of 900, gives 0.25 * 9900 - 300 = 2175. _settleOn then
  // corrects it from the real layout.
  const double share = static_cast<double>(at) / static_cast<double>(list_.lastRows.size());
  _jumpTo(share * (list.maxExtent() + list.viewport()) - list.viewport() / 3);
  _settleOn(id, kSettleTries);
  // Otherwise the timer of an earlier jump would take the new highlight off too soon.
  if (scroll_.jumpHighlightTimer && env_.timers) {
    env_.timers->cancel(*scroll_.jumpHighlightTimer);
  }
  scroll_.jumpHighlight = id;
  rebuild();
  if (env_.timers) {
    const QPointer<ChatPane> self(this);
    scroll_.jumpHighlightTimer = env_.timers->start(kHighlightMs, [self] {
      if (self) {
        self->scroll_.jumpHighlightTimer.reset();
        self->scroll_.jumpHighlight.reset();
        self->rebuild();
      }
    });
  }
}

// Once the row is laid out, brings it wholly into view; until then moves one view height per frame
// towards it. Ids grow downwards, so an id below the smallest one laid out lies above. Gives up
// when the tries run out.
void ChatPane::_settleOn(qint64 id, int tries) {
  scrollList_->requestFrame();
  _afterFrame([this, id, tries] {
    ScrollList& list = *scrollList_;
    if (!list.hasPosition()) {
      return;
    }
    if (const auto reveal = _revealTarget(id, list.pixels())) {
      _jumpTo(*reveal);
      return;
    }
    if (tries <= 1) {
      return;
    }
    std::optional<qint64> smallest;
    for (const RowBox& box : list.laidOut()) {
      if (const auto mid = messageIdOf(box.key); mid && (!smallest || *mid < *smallest)) {
        smallest = mid;
      }
    }
    const double step = !smallest || id < *smallest ? -list.viewport() : list.viewport();
    _jumpTo(list.pixels() + step);
    _settleOn(id, tries - 1);
  });
}

// A row is wholly visible for positions between `bottom` and `top`, and `current` is moved no
// further than needed: a row at 1000, 100 high, in a view of 600 allows 500 to 1000, so 300
// becomes 500 and 700 stays. A row taller than the view turns the range round, which std::clamp
// does not permit, so that case is handled first.
std::optional<double> ChatPane::_revealTarget(qint64 id, double current, bool end) const {
  const auto box = _rowBox(messageKey(id));
  if (!box) {
    return std::nullopt;
  }
  const double top = box->top;
  const double bottom = box->top + box->height - scrollList_->viewport();
  if (top < bottom) {
    return end ? bottom : top;  // taller than the view
  }
  return std::clamp(current, bottom, top);
}

void ChatPane::_revealLater(qint64 id, bool end) {
  scrollList_->requestFrame();
  _afterFrame([this, id, end] {
    if (!scrollList_->hasPosition()) {
      return;
    }
    if (const auto reveal = _revealTarget(id, scrollList_->pixels(), end)) {
      _jumpTo(*reveal);
    }
  });
}

// Loads older pages one after another until the message is in the log, then jumps to it. The log
// is searched before the page limit is tested, so the last page fetched still counts.
QCoro::Task<void> ChatPane::_jumpLoading(qint64 id, bool fromSearch) {
  const QPointer<ChatPane> self(this);
  int pages = 0;
  bool found = false;
  bool tooFar = false;
  while (true) {
    if (!self) {
      co_return;
    }
    const ChannelLog log = _chatLog();
    if (log.messages.indexOf(id)) {
      found = true;
      break;
    }
    if (pages >= kJumpPages) {
      tooFar = true;
      break;
    }
    // Older pages can help only if the id is below the oldest one loaded; an id missing from
    // within the loaded range ends the loop at once.
    if (log.loaded && log.hasMore && !log.messages.isEmpty() && id < log.messages.first().id) {
      auto fetch = _fetch(channel_.id, log.messages.first().id);
      const bool merged = co_await std::move(fetch);
      if (!self || !merged) {
        co_return;  // a failed page ends the jump without a word; it was logged
      }
      auto frame = nextFrame();
      co_await std::move(frame);
      ++pages;
      continue;
    }
    break;
  }
  if (!self) {
    co_return;
  }
  if (!found) {
    const TextKey line = tooFar       ? TextKey::messageTooFarBackLine
                         : fromSearch ? TextKey::messageNotHereLine
                                      : TextKey::pinnedNotHereLine;
    _showNotice(texts().text(line), true);
    co_return;
  }
  // The merged pages may have left anchor passes pending. Without an anchor they no longer move
  // the view, so they cannot undo the jump.
  _dropAnchor();
  auto frame = nextFrame();
  co_await std::move(frame);
  if (self) {
    _jumpToMessage(id);
  }
}

}  // namespace tovrin::app
