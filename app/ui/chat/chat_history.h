#pragma once

// The history side of the chat pane: loading the newest and older pages, the refetch of a stale
// log after a reconnect, the first unread message, and the reader's place in the list (following
// the end, the reading anchor over merged older pages, the seek to the unread line, jumps). Owned
// by the pane, which keeps the rows and redraws on rebuild. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QSet>

#include <QCoro/QCoroTask>

#include "app/l10n/text_keys.h"
#include "app/state/channel_log.h"
#include "app/state/chat_rows.h"
#include "app/state/world.h"
#include "app/ui/chat/chat_deps.h"
#include "app/ui/chat/chat_jumps.h"
#include "app/ui/chat/chat_list_place.h"
#include "app/ui/chat/scroll_list.h"
#include "base/clock.h"

namespace tovrin::app {

/// History loading.
struct ChatHistoryState {
  bool loadFailed = false;
  std::optional<QSet<qint64>> heldIds;
  std::optional<UnreadMark> unreadMark;
  std::optional<qint64> newFrom;
};

/// Scroll position, anchors, the seek and jumps.
struct ChatScrollState {
  bool atBottom = true;
  bool stickingToBottom = false;
  bool newBelow = false;
  qint64 newBelowCount = 0;
  bool newBelowUncounted = false;
  bool farFromBottom = false;
  std::optional<double> lastMaxExtent;
  double lastPixels = 0;
  bool seeking = false;
  bool seekScheduled = false;
  bool seekWaiting = false;
  int seekPasses = 0;
  int seekLoads = 0;
  int markerPasses = 0;
  int userScrolls = 0;
  std::optional<qint64> anchorId;
  double anchorDelta = 0;
  int anchorUserScrolls = 0;
  std::optional<double> anchorMaxExtent;
  std::optional<double> anchorPixels;
};

// A QObject so that its callbacks and tasks can tell it is gone.
class ChatHistory : public QObject {
 public:
  static constexpr double kAtEndPx = 40;
  static constexpr double kFarPx = 600;
  static constexpr double kNearTopPx = 200;
  static constexpr double kMarkerGapPx = 8;
  static constexpr int kSeekPasses = 40;
  static constexpr int kSeekLoads = 4;
  static constexpr int kMarkerPasses = 4;
  static constexpr int kJumpPages = ChatJumps::kJumpPages;
  static constexpr int kSettleTries = ChatJumps::kSettleTries;
  static constexpr std::int64_t kHighlightMs = ChatJumps::kHighlightMs;

  /// What it reaches of the pane.
  struct Links {
    /// Redraws the list from the current World and state.
    std::function<void()> rebuild;
    /// Shows or hides the new-messages chip and the jump button.
    std::function<void()> refreshOverlays;
    /// The rows the list shows now; `fresh` makes them again from the World first.
    std::function<const QList<ChatRow>&(bool fresh)> rows;
    /// The message under edit, kept in view as the list grows.
    std::function<std::optional<qint64>()> editing;
    /// A jump that found no message says so.
    std::function<void(TextKey line)> notFound;
  };

  /// `world` and `deps` are the pane's, read when used, so a new World or ChatDeps reaches it.
  ChatHistory(qint64 channelId, const WorldPtr& world, const ChatDeps& deps, ScrollList& list, base::Timers* timers,
              Links links);
  ~ChatHistory() override;

  const ChatHistoryState& state() const { return history_; }
  const ChatScrollState& scroll() const { return scroll_; }
  /// The message shown highlighted after a jump.
  std::optional<qint64> jumpHighlight() const { return jumps_.highlight(); }

  /// The first steps of a new pane: the unread mark, the held log, the first load and place.
  void begin();
  void open();

  ChannelLog _chatLog() const;
  bool _stale() const;
  bool _loading() const;
  /// Loads a page (older than `before`, or the newest) without waiting for it.
  void spawnLoad(std::optional<qint64> before);
  void _retry();
  /// After a reconnect, when the held log was refetched.
  void _afterRefetch();
  void _reportEnd();
  void _rowsChanged(const MessageList& oldList, const MessageList& newList);

  void _scrollToBottom(int tries = 0);
  void _revealLater(qint64 id, bool end = false);
  void _jumpToMessage(qint64 id);
  QCoro::Task<void> _jumpLoading(qint64 id, bool fromSearch = false);
  void pressNewMessages();
  void pressJumpNewest();

  /// Just before an older page is merged: the reading anchor, when the list has a position.
  void captureAnchorBeforeMerge();

  /// Runs after the next layout pass while this lives.
  void afterFrame(std::function<void()> callback);

 private:
  QCoro::Task<void> _load(std::optional<qint64> before);
  QCoro::Task<bool> _fetch(qint64 channelId, std::optional<qint64> before);
  std::function<void()> anchorBeforeMerge();
  void _maybeLoadOlder();
  void _resolveNewFrom();

  void _onScroll();
  void _onUserScroll(ScrollDirection direction);
  void _onMetrics();
  void _keepInView();
  void _open();
  void _captureAnchor();
  void _restoreAnchor(int attempt = 0);
  void _seekLater();
  void _seek();
  QCoro::Task<void> _seekAfterLoads();
  void _endSeek(bool atEnd = false);
  void _dropAnchor();
  HistoryLoads* table() const { return deps_.loads ? deps_.loads : ownLoads_.get(); }

  qint64 channelId_;
  const WorldPtr& world_;
  const ChatDeps& deps_;
  ScrollList& list_;
  base::Timers* timers_;
  Links links_;
  ChatHistoryState history_;
  ChatScrollState scroll_;
  // Without the controller's table a pane keeps its own, so one pane still runs one load a kind.
  std::shared_ptr<HistoryLoads> ownLoads_ = std::make_shared<HistoryLoads>();
  ChatListPlace place_;
  ChatJumps jumps_;
};

}  // namespace tovrin::app
