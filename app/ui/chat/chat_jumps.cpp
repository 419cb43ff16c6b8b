/*
 * Brings a message into view in two stages: a coroutine merges older pages until the id is in the
 * log, then a direct jump guesses an offset and corrects it frame by frame. Corrections wait for
 * layout passes, because a row's real box is known only once it is laid out. The shared alive flag
 * ties the highlight timer and the loading coroutine to this object, and both check it after a
 * wait before touching members.
 */
#include "app/ui/chat/chat_jumps.h"

namespace tovrin::app {

ChatJumps::ChatJumps(ScrollList& list, ChatListPlace& place, base::Timers* timers, Links links)
    : list_(list), place_(place), timers_(timers), links_(std::move(links)) {}

ChatJumps::~ChatJumps() {
  *alive_ = false;
  if (highlightTimer_ && timers_) {
    timers_->cancel(*highlightTimer_);
  }
}

void ChatJumps::jumpToMessage(qint64 id) {
  const QList<ChatRow>& rows = links_.rows();
  qsizetype at = -1;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (const auto* row = std::get_if<MsgRow>(&rows.at(i)); row && row->message.id == id) {
      at = i;
      break;
    }
  }
  if (at < 0 || !list_.hasPosition()) {
    return;
  }
  // Heights off screen are unknown, so the index share stands in for the position: row 50 of 200
  // in 10000 px of content is guessed at 2500, less a third of the view.
  const double share = static_cast<double>(at) / static_cast<double>(rows.size());
  place_.jumpTo(share * (list_.maxExtent() + list_.viewport()) - list_.viewport() / 3);
  settleOn(id, kSettleTries);
  // A timer left from an earlier jump would clear the new highlight too early.
  if (highlightTimer_ && timers_) {
    timers_->cancel(*highlightTimer_);
  }
  highlight_ = id;
  links_.rebuild();
  if (timers_) {
    std::weak_ptr<bool> alive = alive_;
    highlightTimer_ = timers_->start(kHighlightMs, [this, alive] {
      if (const auto a = alive.lock(); a && *a) {
        highlightTimer_.reset();
        highlight_.reset();
        links_.rebuild();
      }
    });
  }
}

void ChatJumps::settleOn(qint64 id, int tries) {
  list_.requestFrame();
  place_.afterFrame([this, id, tries] {
    if (!list_.hasPosition()) {
      return;
    }
    if (const auto reveal = place_.revealTarget(id, list_.pixels())) {
      place_.jumpTo(*reveal);
      return;
    }
    // Starting from 8 tries this makes up to eight checks with seven steps between them, then
    // leaves the list where it is.
    if (tries <= 1) {
      return;
    }
    const std::optional<qint64> smallest = place_.smallestLaidOut();
    // Ids grow downwards, so an id below the smallest laid-out one lies above the view. With no
    // message laid out the step goes up as well.
    const double step = !smallest || id < *smallest ? -list_.viewport() : list_.viewport();
    place_.jumpTo(list_.pixels() + step);
    settleOn(id, tries - 1);
  });
}

void ChatJumps::revealLater(qint64 id, bool end) {
  list_.requestFrame();
  place_.afterFrame([this, id, end] {
    if (!list_.hasPosition()) {
      return;
    }
    if (const auto reveal = place_.revealTarget(id, list_.pixels(), end)) {
      place_.jumpTo(*reveal);
    }
  });
}

QCoro::Task<void> ChatJumps::jumpLoading(qint64 id, bool fromSearch) {
  std::weak_ptr<bool> alive = alive_;
  const auto gone = [&alive] {
    const auto a = alive.lock();
    return !a || !*a;
  };
  int pages = 0;
  bool found = false;
  bool tooFar = false;
  while (true) {
    if (gone()) {
      co_return;
    }
    const ChannelLog log = links_.log();
    if (log.messages.indexOf(id)) {
      found = true;
      break;
    }
    if (pages >= kJumpPages) {
      tooFar = true;
      break;
    }
    // Only an id older than the oldest loaded message can be on an older page; anything else
    // missing ends the loop as not found.
    if (log.loaded && log.hasMore && !log.messages.isEmpty() && id < log.messages.first().id) {
      auto fetch = links_.fetchOlder(log.messages.first().id);
      const bool merged = co_await std::move(fetch);
      if (gone() || !merged) {
        co_return;  // a failed page ends the jump without a word; it was logged
      }
      auto frame = place_.nextFrame();
      co_await std::move(frame);
      ++pages;
      continue;
    }
    break;
  }
  if (gone()) {
    co_return;
  }
  if (!found) {
    const TextKey line = tooFar       ? TextKey::messageTooFarBackLine
                         : fromSearch ? TextKey::messageNotHereLine
                                      : TextKey::pinnedNotHereLine;
    links_.notFound(line);
    co_return;
  }
  links_.dropAnchor();
  auto frame = place_.nextFrame();
  co_await std::move(frame);
  if (!gone()) {
    jumpToMessage(id);
  }
}

}  // namespace tovrin::app
