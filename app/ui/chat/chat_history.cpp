#include "app/ui/chat/chat_history.h"

#include <algorithm>
#include <cmath>

#include <QPointer>

#include "app/ui/chat/chat_list_place.h"
#include "app/ui/chat/history_page.h"

namespace tovrin::app {

namespace {

constexpr double kMovedPx = ChatListPlace::kMovedPx;
constexpr int kRestoreLaidOut = 4;
constexpr int kRestoreEstimated = 20;
constexpr int kBottomTries = 3;
constexpr int kEstimateViews = 4;

}  // namespace

ChatHistory::ChatHistory(qint64 channelId, const WorldPtr& world, const ChatDeps& deps, ScrollList& list,
                         base::Timers* timers, Links links)
    : channelId_(channelId),
      world_(world),
      deps_(deps),
      list_(list),
      timers_(timers),
      links_(std::move(links)),
      place_(list),
      jumps_(list, place_, timers,
             {.log = [this] { return _chatLog(); },
              .fetchOlder = [this](qint64 before) { return _fetch(channelId_, before); },
              .rows = [this]() -> const QList<ChatRow>& { return links_.rows(false); },
              .rebuild = [this] { links_.rebuild(); },
              .notFound = [this](TextKey line) { links_.notFound(line); },
              .dropAnchor = [this] { _dropAnchor(); }}) {
  list_.onScroll = [this] { _onScroll(); };
  list_.onUserScroll = [this](ScrollDirection direction) { _onUserScroll(direction); };
  list_.onMetrics = [this] { _onMetrics(); };
}

ChatHistory::~ChatHistory() {
  list_.onScroll = nullptr;
  list_.onUserScroll = nullptr;
  list_.onMetrics = nullptr;
}

void ChatHistory::begin() {
  if (deps_.markOf) {
    history_.unreadMark = deps_.markOf(channelId_);
    if (history_.unreadMark) {
      scroll_.seeking = true;
      _resolveNewFrom();
    }
  }
  if (_stale()) {
    QSet<qint64> held;
    for (const Message& m : _chatLog().messages) {
      held.insert(m.id);
    }
    history_.heldIds = held;
  }
}

void ChatHistory::open() {
  const ChannelLog log = _chatLog();
  if (!log.loaded || _stale()) {
    spawnLoad(std::nullopt);
  }
  if (!log.messages.isEmpty()) {
    _open();
  }
}

ChannelLog ChatHistory::_chatLog() const {
  const ChannelLog* log = world_->logs.find(channelId_);
  return log ? *log : ChannelLog{};
}

bool ChatHistory::_stale() const {
  return world_->needsRefresh(channelId_);
}

bool ChatHistory::_loading() const {
  return table()->running(channelId_);
}

void ChatHistory::spawnLoad(std::optional<qint64> before) {
  auto task = _load(before);
  Q_UNUSED(task);  // tasks start eagerly; its end is checked inside
}

std::function<void()> ChatHistory::anchorBeforeMerge() {
  const QPointer<ChatHistory> self(this);
  return [self] {
    if (self) {
      self->captureAnchorBeforeMerge();
    }
  };
}

void ChatHistory::afterFrame(std::function<void()> callback) {
  place_.afterFrame(std::move(callback));
}

void ChatHistory::pressNewMessages() {
  if (scroll_.seeking) {
    _endSeek(true);
    return;
  }
  scroll_.newBelow = false;
  scroll_.newBelowCount = 0;
  scroll_.newBelowUncounted = false;
  links_.refreshOverlays();
  _scrollToBottom();
}

void ChatHistory::pressJumpNewest() {
  if (scroll_.seeking) {
    _endSeek(true);
  } else {
    _scrollToBottom();
  }
}

// ---- following the end ----

void ChatHistory::_onScroll() {
  if (list_.userDirection() != ScrollDirection::idle) {
    scroll_.stickingToBottom = false;
  } else if (!list_.scrolling()) {
    scroll_.lastPixels = list_.pixels();
  }
  const double toEnd = list_.maxExtent() - list_.pixels();
  const bool atEnd = toEnd < kAtEndPx;
  const bool far = toEnd > kFarPx;
  bool changed = false;
  if (far != scroll_.farFromBottom) {
    scroll_.farFromBottom = far;
    changed = true;
  }
  const bool endChanged = atEnd != scroll_.atBottom;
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
    links_.refreshOverlays();
  }
  if (endChanged && !scroll_.seeking) {
    _reportEnd();
  }
  _maybeLoadOlder();
}

void ChatHistory::_onUserScroll(ScrollDirection direction) {
  if (direction == ScrollDirection::idle) {
    return;
  }
  ++scroll_.userScrolls;
  if (scroll_.seeking) {
    _endSeek();
  }
}

void ChatHistory::_onMetrics() {
  const bool moved = std::abs(list_.pixels() - scroll_.lastPixels) > kMovedPx;
  const std::optional<double> previousMax = scroll_.lastMaxExtent;
  scroll_.lastMaxExtent = list_.maxExtent();
  scroll_.lastPixels = list_.pixels();
  const bool far = list_.maxExtent() - list_.pixels() > kFarPx;
  if (far != scroll_.farFromBottom) {
    scroll_.farFromBottom = far;
    afterFrame([this] { links_.refreshOverlays(); });
  }
  if (previousMax && !moved && list_.maxExtent() - *previousMax > kMovedPx) {
    _keepInView();
  }
}

void ChatHistory::_keepInView() {
  if (!list_.hasPosition() || scroll_.anchorId || scroll_.anchorMaxExtent || scroll_.seeking || list_.scrolling()) {
    return;
  }
  std::optional<double> target = scroll_.atBottom ? std::optional<double>(list_.maxExtent()) : std::nullopt;
  if (const std::optional<qint64> editing = links_.editing()) {
    if (const auto reveal = place_.revealTarget(*editing, target.value_or(list_.pixels()))) {
      target = reveal;
    }
  }
  if (target) {
    place_.jumpTo(*target);
  }
}

void ChatHistory::_scrollToBottom(int tries) {
  scroll_.stickingToBottom = true;
  list_.requestFrame();
  afterFrame([this, tries] {
    if (!list_.hasPosition() || !scroll_.stickingToBottom) {
      return;
    }
    if (std::abs(list_.pixels() - list_.maxExtent()) > kMovedPx && tries < kBottomTries) {
      list_.jumpTo(list_.maxExtent());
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

void ChatHistory::_open() {
  if (scroll_.seeking) {
    _seekLater();
  } else {
    _scrollToBottom();
  }
}

void ChatHistory::_rowsChanged(const MessageList& oldList, const MessageList& newList) {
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
  const bool grew = newest.id > oldList.last().id;
  const bool mine = me && newest.authorId == *me;
  if (scroll_.seeking) {
    if (grew && !mine) {
      scroll_.newBelow = true;
      scroll_.newBelowUncounted = true;
      links_.refreshOverlays();
    }
    _seekLater();
    return;
  }
  if (newList.first().id < oldList.first().id && list_.hasPosition()) {
    if (!scroll_.anchorId) {
      scroll_.anchorMaxExtent = list_.maxExtent();
      scroll_.anchorPixels = list_.pixels();
    }
    list_.requestFrame();
    afterFrame([this] { _restoreAnchor(); });
  }
  if (!grew) {
    return;
  }
  if (!scroll_.atBottom && !mine) {
    const qint64 oldNewest = oldList.last().id;
    qint64 added = 0;
    for (qsizetype i = newList.size() - 1; i >= 0 && newList.at(i).id > oldNewest; --i) {
      ++added;
    }
    scroll_.newBelow = true;
    scroll_.newBelowCount += added;
    links_.refreshOverlays();
    return;
  }
  _scrollToBottom();
}

// ---- the reading anchor ----

void ChatHistory::_captureAnchor() {
  scroll_.anchorMaxExtent = list_.maxExtent();
  scroll_.anchorPixels = list_.pixels();
  scroll_.anchorUserScrolls = scroll_.userScrolls;
  scroll_.anchorId.reset();
  const double top = list_.pixels();
  const double line = top + list_.viewport() / 3;
  const ChannelLog log = _chatLog();
  const std::optional<qint64> oldest =
      log.messages.isEmpty() ? std::nullopt : std::optional<qint64>(log.messages.first().id);
  std::optional<double> best;
  for (const RowBox& box : list_.laidOut()) {
    const std::optional<qint64> id = ChatListPlace::messageIdOf(box.key);
    if (!id || id == oldest) {
      continue;
    }
    if (box.top + box.height <= top || box.top >= top + list_.viewport()) {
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

void ChatHistory::_dropAnchor() {
  scroll_.anchorId.reset();
  scroll_.anchorMaxExtent.reset();
  scroll_.anchorPixels.reset();
}

void ChatHistory::_restoreAnchor(int attempt) {
  if (!list_.hasPosition()) {
    return;
  }
  if (attempt > 0 && scroll_.userScrolls != scroll_.anchorUserScrolls) {
    _dropAnchor();
    return;
  }
  std::optional<double> target;
  bool laidOut = false;
  if (scroll_.anchorId) {
    if (const auto box = place_.rowBox(ChatListPlace::messageKey(*scroll_.anchorId))) {
      laidOut = true;
      target = box->top + scroll_.anchorDelta;
    } else if (const auto estimate = place_.steer(*scroll_.anchorId, links_.rows(true))) {
      const double reach = kEstimateViews * list_.viewport();
      target = std::clamp(*estimate + scroll_.anchorDelta, list_.pixels() - reach, list_.pixels() + reach);
    }
  }
  if (!target && attempt == 0 && scroll_.anchorMaxExtent && scroll_.anchorPixels) {
    // The reader keeps the same distance from the end.
    target = *scroll_.anchorPixels + (list_.maxExtent() - *scroll_.anchorMaxExtent);
  }
  if (target) {
    place_.jumpTo(*target);
  }
  if (scroll_.anchorId && attempt < (laidOut ? kRestoreLaidOut : kRestoreEstimated)) {
    list_.requestFrame();
    afterFrame([this, attempt] { _restoreAnchor(attempt + 1); });
    return;
  }
  _dropAnchor();
  _maybeLoadOlder();
}

// ---- the seek to the first unread message ----

void ChatHistory::_seekLater() {
  if (!scroll_.seeking || scroll_.seekScheduled) {
    return;
  }
  scroll_.seekScheduled = true;
  list_.requestFrame();
  afterFrame([this] {
    scroll_.seekScheduled = false;
    _seek();
  });
}

void ChatHistory::_seek() {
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
  if (++scroll_.seekPasses > kSeekPasses) {
    _endSeek(true);
    return;
  }
  if (!list_.hasPosition()) {
    _seekLater();
    return;
  }
  if (!history_.newFrom) {
    _resolveNewFrom();
    if (history_.newFrom) {
      links_.rebuild();
      _seekLater();
    } else {
      _endSeek(true);
    }
    return;
  }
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
  if (const auto marker = place_.rowBox(QStringLiteral("new-marker"))) {
    if (marker->top >= list_.maxExtent() - kMovedPx) {
      _endSeek(true);
      return;
    }
    place_.jumpTo(marker->top - kMarkerGapPx);
    if (++scroll_.markerPasses >= kMarkerPasses) {
      _endSeek();
      return;
    }
  } else {
    double goal = list_.pixels();
    if (scroll_.seekPasses == 1) {
      goal = list_.maxExtent();  // lays out the rows at the end
    } else if (const auto estimate = place_.steer(*target, links_.rows(true))) {
      const double reach = kEstimateViews * list_.viewport();
      goal = std::clamp(*estimate - kMarkerGapPx, list_.pixels() - reach, list_.pixels() + reach);
    }
    place_.jumpTo(goal);
  }
  _seekLater();
}

QCoro::Task<void> ChatHistory::_seekAfterLoads() {
  if (scroll_.seekWaiting) {
    co_return;
  }
  const QPointer<ChatHistory> self(this);
  const HistoryLoads* loads = table();
  QList<HistoryLoadPtr> running;
  for (bool older : {false, true}) {
    if (HistoryLoadPtr load = loads->find(channelId_, older)) {
      running.append(load);
    }
  }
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
    history_.loadFailed = true;
    links_.rebuild();
  }
  _seekLater();
}

void ChatHistory::_endSeek(bool atEnd) {
  if (!scroll_.seeking) {
    return;
  }
  scroll_.seeking = false;
  if (atEnd) {
    scroll_.atBottom = true;
    scroll_.newBelow = false;
    scroll_.newBelowCount = 0;
    scroll_.newBelowUncounted = false;
    _scrollToBottom();
  } else if (list_.hasPosition()) {
    const double toEnd = list_.maxExtent() - list_.pixels();
    scroll_.atBottom = toEnd < kAtEndPx;
    scroll_.newBelow = !scroll_.atBottom;
    scroll_.newBelowUncounted = !scroll_.atBottom;
    scroll_.farFromBottom = toEnd > kFarPx;
    _maybeLoadOlder();
  }
  links_.rebuild();
  _reportEnd();
}

// ---- jumps ----

void ChatHistory::_jumpToMessage(qint64 id) {
  jumps_.jumpToMessage(id);
}

void ChatHistory::_revealLater(qint64 id, bool end) {
  jumps_.revealLater(id, end);
}

QCoro::Task<void> ChatHistory::_jumpLoading(qint64 id, bool fromSearch) {
  return jumps_.jumpLoading(id, fromSearch);
}

// ---- history loading ----

void ChatHistory::captureAnchorBeforeMerge() {
  if (list_.hasPosition() && !scroll_.seeking) {
    _captureAnchor();
  }
}

QCoro::Task<bool> ChatHistory::_fetch(qint64 channelId, std::optional<qint64> before) {
  auto fetch = fetchHistoryPage(deps_, world_, channelId, before, anchorBeforeMerge());
  const bool merged = co_await std::move(fetch);
  co_return merged;
}

QCoro::Task<void> ChatHistory::_load(std::optional<qint64> before) {
  const QPointer<ChatHistory> self(this);
  const qint64 channelId = channelId_;
  const bool older = before.has_value();
  HistoryLoads* loads = table();
  HistoryLoadPtr load = loads->find(channelId, older);
  if (!load) {
    if (history_.loadFailed) {
      history_.loadFailed = false;
      links_.rebuild();
    }
    load = std::make_shared<HistoryLoad>();
    loads->put(channelId, older, load);
    ChatDeps deps = deps_;
    deps.loads = loads;
    auto run = runHistoryLoad(std::move(deps), world_, channelId, before, anchorBeforeMerge(), load, ownLoads_);
    Q_UNUSED(run);
    links_.rebuild();
  }
  const HistoryLoadPtr awaited = load;
  auto wait = awaited->wait();
  const bool merged = co_await std::move(wait);
  if (!self) {
    co_return;
  }
  history_.loadFailed = !merged;
  links_.rebuild();
  if (!merged && !older && history_.heldIds) {
    history_.heldIds.reset();
    if (!scroll_.seeking) {
      _reportEnd();
    }
  }
  if (scroll_.seeking) {
    _seekLater();
  } else {
    afterFrame([this] {
      if (!scroll_.anchorId && !scroll_.anchorMaxExtent) {
        _maybeLoadOlder();
      }
    });
  }
}

void ChatHistory::_maybeLoadOlder() {
  if (!list_.hasPosition()) {
    return;
  }
  const ChannelLog log = _chatLog();
  if (!log.loaded || !log.hasMore || log.messages.isEmpty()) {
    return;
  }
  const HistoryLoads* loads = table();
  if (loads->running(channelId_) || history_.loadFailed || scroll_.stickingToBottom || scroll_.seeking) {
    return;
  }
  if (list_.pixels() - list_.minExtent() > kNearTopPx) {
    return;
  }
  spawnLoad(log.messages.first().id);
}

void ChatHistory::_retry() {
  const ChannelLog log = _chatLog();
  if (log.loaded && !_stale() && !log.messages.isEmpty()) {
    spawnLoad(log.messages.first().id);
  } else {
    spawnLoad(std::nullopt);
  }
}

void ChatHistory::_resolveNewFrom() {
  if (history_.newFrom || !history_.unreadMark) {
    return;
  }
  if (history_.unreadMark->firstId) {
    history_.newFrom = history_.unreadMark->firstId;
    return;
  }
  const ChannelLog log = _chatLog();
  if (!log.loaded || _stale() || log.messages.isEmpty()) {
    return;
  }
  const std::optional<qint64> me = world_->me ? std::optional<qint64>(world_->me->id) : std::nullopt;
  qint64 count = history_.unreadMark->count;
  for (qsizetype i = log.messages.size() - 1; i >= 0; --i) {
    const Message m = log.messages.at(i);
    if (me && m.authorId == *me) {
      continue;
    }
    if (count <= 1) {
      history_.newFrom = m.id;
      return;
    }
    --count;
  }
  history_.newFrom = log.messages.first().id;
}

void ChatHistory::_afterRefetch() {
  const ChannelLog log = _chatLog();
  if (_stale() || !log.loaded) {
    return;
  }
  const QSet<qint64> held = *history_.heldIds;
  history_.heldIds.reset();
  const std::optional<qint64> me = world_->me ? std::optional<qint64>(world_->me->id) : std::nullopt;
  QList<qint64> fresh;
  for (const Message& m : log.messages) {
    if (!held.contains(m.id) && !(me && m.authorId == *me)) {
      fresh.append(m.id);
    }
  }
  if (!fresh.isEmpty()) {
    if (!history_.newFrom || fresh.first() < *history_.newFrom) {
      history_.newFrom = fresh.first();
    }
    history_.unreadMark = UnreadMark{fresh.size(), history_.newFrom};
    if (!scroll_.seeking && scroll_.userScrolls == 0) {
      scroll_.seeking = true;
      scroll_.seekLoads = 0;
      scroll_.markerPasses = 0;
      scroll_.seekPasses = 0;
      scroll_.stickingToBottom = false;
      _seekLater();
    }
  }
  if (!scroll_.seeking) {
    afterFrame([this] {
      if (!scroll_.seeking) {
        _reportEnd();
      }
    });
  }
}

void ChatHistory::_reportEnd() {
  if (history_.heldIds || !deps_.showing) {
    return;
  }
  deps_.showing(channelId_, scroll_.atBottom);
}

}  // namespace tovrin::app
