// History loading of the chat pane: the newest page, older pages near the top, the refetch of a
// stale log after a reconnect, and the first unread message.

#include <typeinfo>

#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/state/history_fill.h"
#include "app/ui/chat/chat_pane.h"

namespace tovrin::app {

namespace {

const Logger kLog("chat");

// One load, run to its end even when the pane that asked is gone: the page belongs to the
// controller's World. Only the anchor step needs the pane.
QCoro::Task<bool> fetchPage(ChatDeps deps, WorldPtr world, qint64 channelId, std::optional<qint64> before,
                            QPointer<ChatPane> pane) {
  // Taken before the first wait and compared after it: a different number means that the session
  // ended while the page was on its way.
  const std::int64_t generation = deps.generation();
  try {
    HistoryResponse page;
    bool joined = true;
    const ChannelLog* log = world->logs.find(channelId);
    // This branch serves the newest page of a stale log that is known up to fillUpTo. newestJoined
    // tries to reach that id so that no gap is left between the held messages and the new ones.
    // Other loads take the plain single request below and count as joined.
    if (!before && world->needsRefresh(channelId) && log && log->fillUpTo) {
      QSet<qint64> held;
      // The held ids and the bound are copied before the wait, because the log can change while
      // this coroutine is suspended. After the wait log is not used again.
      for (const Message& m : log->messages) {
        held.insert(m.id);
      }
      const qint64 bound = log->staleUpTo.value_or(*log->fillUpTo);
      auto fill = newestJoined(deps.history, channelId, *log->fillUpTo);
      const FillResult result = co_await std::move(fill);
      page = result.page;
      joined = result.joined;
      if (joined) {
        qint64 fresh = 0;
        for (const Message& m : page.messages) {
          // Counts messages that were not held before: with 1, 2, 3 held and a page of 3, 4, 5 the
          // log line says 2 new.
          fresh += held.contains(m.id) ? 0 : 1;
        }
        kLog.info(
            QStringLiteral("ch %1: refetch joined (%2 new, %3 page(s))").arg(channelId).arg(fresh).arg(result.pages));
      } else {
        const std::optional<qint64> oldest =
            page.messages.isEmpty() ? std::nullopt : std::optional<qint64>(page.messages.first().id);
        qint64 dropped = 0;
        if (oldest) {
          for (qint64 id : held) {
            // This is a count for the log line and removes nothing. With 10, 20, 30 and 40 held, a
            // bound of 30 and a page starting at 25, it gives 2: 30 lies within the page and 40
            // lies above the bound.
            dropped += id <= bound && id < *oldest ? 1 : 0;
          }
        }
        kLog.info(QStringLiteral("ch %1: gap over 250, %2 held message(s) dropped, older pages on scroll")
                      .arg(channelId)
                      .arg(dropped));
      }
    } else {
      auto fetch = deps.history(channelId, before, std::nullopt);
      page = co_await std::move(fetch);
    }
    // A page that comes back after its session was dropped belongs to no World now.
    if (deps.generation() != generation) {
      kLog.info(QStringLiteral("ch %1: history page dropped: the session ended").arg(channelId));
      co_return false;
    }
    // Older messages go in above the visible ones, so the reading position must be noted right
    // before the merge. There is no wait between the two steps, so the position cannot go stale.
    if (before && pane) {
      pane->captureAnchorBeforeMerge();
    }
    if (deps.onHistory) {
      deps.onHistory(channelId, page, before.has_value(), joined);
    }
    co_return true;
  } catch (const ApiException& e) {
    if (deps.generation() != generation) {
      co_return false;  // the next session does not hear of the last one's failures
    }
    // A refused login is handed to the host as a rejected session, not logged as a failed load.
    // Both ways still return false.
    if (e.code() == QLatin1String("unauthorized")) {
      if (deps.sessionRejected) {
        deps.sessionRejected(std::nullopt);
      }
    } else {
      kLog.warning(QStringLiteral("history failed: ") + e.code());
    }
  } catch (const std::exception& e) {
    kLog.warning(QStringLiteral("history failed: ") + QString::fromUtf8(typeid(e).name()));
  }
  co_return false;
}

// Runs one load into the shared table and takes it out again when done.
QCoro::Task<void> runLoad(ChatDeps deps, WorldPtr world, qint64 channelId, std::optional<qint64> before,
                          QPointer<ChatPane> pane, HistoryLoadPtr load, std::shared_ptr<HistoryLoads> keep) {
  auto fetch = fetchPage(deps, std::move(world), channelId, before, std::move(pane));
  const bool merged = co_await std::move(fetch);
  // The entry leaves the table before the waiters are woken. One that asks for a further page
  // straight away then starts a new load and does not find this finished one.
  if (deps.loads) {
    deps.loads->remove(channelId, before.has_value(), load);
  }
  load->finish(merged);
  Q_UNUSED(keep);  // a pane's own table lives until its last load is done
}

}  // namespace

// Called by fetchPage just before a merge. During a seek the position is about to move anyway, and
// holding on to it would work against the seek.
void ChatPane::captureAnchorBeforeMerge() {
  if (scrollList_->hasPosition() && !scroll_.seeking) {
    _captureAnchor();
  }
}

// Loads a page without entering it in the table, so other panes cannot share it. It leaves
// loadFailed and the rebuild to the caller, and uses no member after the wait.
QCoro::Task<bool> ChatPane::_fetch(qint64 channelId, std::optional<qint64> before) {
  auto fetch = fetchPage(deps_, world_, channelId, before, QPointer<ChatPane>(this));
  const bool merged = co_await std::move(fetch);
  co_return merged;
}

// Starts a load or joins one already running for the same channel and kind, so two panes on one
// channel share a request. Each of them waits here and updates its own state from the shared
// result.
QCoro::Task<void> ChatPane::_load(std::optional<qint64> before) {
  const QPointer<ChatPane> self(this);
  const qint64 channelId = channel_.id;
  const bool older = before.has_value();
  // Without the controller's table a pane keeps its own, so one pane still runs one load a kind.
  HistoryLoads* loads = deps_.loads ? deps_.loads : ownLoads_.get();
  HistoryLoadPtr load = loads->find(channelId, older);
  if (!load) {
    if (history_.loadFailed) {
      history_.loadFailed = false;
      rebuild();
    }
    load = std::make_shared<HistoryLoad>();
    loads->put(channelId, older, load);
    ChatDeps deps = deps_;
    // The copy names the table actually used, so that runLoad removes the entry from the right
    // one. The pointer is raw, which is why ownLoads_ is passed along to keep the table alive.
    deps.loads = loads;
    auto run = runLoad(std::move(deps), world_, channelId, before, self, load, ownLoads_);
    Q_UNUSED(run);
    rebuild();
  }
  const HistoryLoadPtr awaited = load;
  auto wait = awaited->wait();
  const bool merged = co_await std::move(wait);
  // The pane may have been closed during the wait, so no member may be touched before this check.
  if (!self) {
    co_return;
  }
  history_.loadFailed = !merged;
  rebuild();
  // A failed refetch brings nothing to compare the held ids with. Dropping them also lifts the
  // block in _reportEnd, which stays silent while they are set.
  if (!merged && !older && history_.heldIds) {
    history_.heldIds.reset();
    if (!scroll_.seeking) {
      _reportEnd();
    }
  }
  if (scroll_.seeking) {
    _seekLater();
  } else {
    // The check waits for a frame so that the new rows have been laid out. If the page was too
    // short to move the top out of reach, another load follows, but not while an anchor is still
    // being restored.
    _afterFrame([this] {
      if (!scroll_.anchorId && !scroll_.anchorMaxExtent) {
        _maybeLoadOlder();
      }
    });
  }
}

// Loads the next older page when the reader is near the top. A failed load blocks it, so scrolling
// does not repeat a failing request; _retry does not make that check.
void ChatPane::_maybeLoadOlder() {
  if (!scrollList_->hasPosition()) {
    return;
  }
  const ChannelLog log = _chatLog();
  if (!log.loaded || !log.hasMore || log.messages.isEmpty()) {
    return;
  }
  const HistoryLoads* loads = deps_.loads ? deps_.loads : ownLoads_.get();
  if (loads->running(channel_.id) || history_.loadFailed || scroll_.stickingToBottom || scroll_.seeking) {
    return;
  }
  // The distance is measured from minExtent, as the top of the list need not be at 0.
  if (scrollList_->pixels() - scrollList_->minExtent() > kNearTopPx) {
    return;
  }
  spawnLoad(log.messages.first().id);
}

// The kind of load that failed is not recorded, so it is inferred: a fresh log with messages can
// only need an older page, and in the other cases the newest page is requested.
void ChatPane::_retry() {
  const ChannelLog log = _chatLog();
  if (log.loaded && !_stale() && !log.messages.isEmpty()) {
    spawnLoad(log.messages.first().id);
  } else {
    spawnLoad(std::nullopt);
  }
}

// Finds the first unread message once and then keeps it. An id given by the mark wins; otherwise
// the count is walked back from the newest message, skipping the user's own. With a count of 2 and
// messages 1 to 4, of which 2 is the user's, message 4 lowers the count to 1 and message 3 is
// chosen.
void ChatPane::_resolveNewFrom() {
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
  // More messages are unread than are loaded, so the oldest loaded one stands in.
  history_.newFrom = log.messages.first().id;
}

// Works out what a refetch brought by comparing the log with heldIds, which the caller must have
// set. While the log is still stale it returns and keeps them for a later call.
void ChatPane::_afterRefetch() {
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
    // The marker can only move to an older message: with newFrom at 50, a first fresh id of 40
    // moves it and 60 does not.
    if (!history_.newFrom || fresh.first() < *history_.newFrom) {
      history_.newFrom = fresh.first();
    }
    history_.unreadMark = UnreadMark{fresh.size(), history_.newFrom};
    // The jump to the first new message happens only if the user has not scrolled, so a reader who
    // has moved keeps their place. The counters restart so that an earlier seek does not use up
    // this one's tries.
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
    _afterFrame([this] {
      // Tested again because a seek may have started before the frame arrived.
      if (!scroll_.seeking) {
        _reportEnd();
      }
    });
  }
}

// Tells the host whether the end of the channel is in view. It stays silent while heldIds is set,
// since the bottom of a log awaiting its refetch may not be the real end.
void ChatPane::_reportEnd() {
  if (history_.heldIds || !deps_.showing) {
    return;
  }
  deps_.showing(channel_.id, scroll_.atBottom);
}

}  // namespace tovrin::app
