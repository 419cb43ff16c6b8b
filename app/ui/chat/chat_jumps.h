#pragma once

// Jumps to one message of the chat list: loading older pages until it is there, a first jump by
// its share of the rows, steps until it is laid out, and its highlight for a moment. UI thread
// only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QList>

#include <QCoro/QCoroTask>

#include "app/l10n/text_keys.h"
#include "app/state/channel_log.h"
#include "app/state/chat_rows.h"
#include "app/ui/chat/chat_list_place.h"
#include "app/ui/chat/scroll_list.h"
#include "base/clock.h"

namespace tovrin::app {

class ChatJumps {
 public:
  static constexpr int kJumpPages = 200;
  static constexpr int kSettleTries = 8;
  static constexpr std::int64_t kHighlightMs = 1000;

  /// What it reaches of the history and the pane.
  struct Links {
    std::function<ChannelLog()> log;
    /// Merges the page older than `before`; false when it failed.
    std::function<QCoro::Task<bool>(qint64 before)> fetchOlder;
    std::function<const QList<ChatRow>&()> rows;
    std::function<void()> rebuild;
    std::function<void(TextKey line)> notFound;
    /// Drops the reading anchor, which would pull the list back.
    std::function<void()> dropAnchor;
  };

  ChatJumps(ScrollList& list, ChatListPlace& place, base::Timers* timers, Links links);
  ~ChatJumps();
  ChatJumps(const ChatJumps&) = delete;
  ChatJumps& operator=(const ChatJumps&) = delete;

  /// The message shown highlighted after a jump.
  std::optional<qint64> highlight() const { return highlight_; }

  void jumpToMessage(qint64 id);
  void revealLater(qint64 id, bool end);
  QCoro::Task<void> jumpLoading(qint64 id, bool fromSearch);

 private:
  void settleOn(qint64 id, int tries);

  ScrollList& list_;
  ChatListPlace& place_;
  base::Timers* timers_;
  Links links_;
  std::optional<qint64> highlight_;
  std::optional<base::TimerId> highlightTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
