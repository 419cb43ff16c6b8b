/*
 * Loads a page of channel history and passes it to deps.onHistory for merging, unless the session
 * changed meanwhile. fetchHistoryPage either refills the newest messages up to the point the held
 * log reaches, or makes a single plain request. runHistoryLoad wraps it, clears the load from the
 * shared table and reports the result. The parameters are taken by value because both are
 * coroutines and use them after being suspended.
 */
#include "app/ui/chat/history_page.h"

#include <typeinfo>

#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/state/history_fill.h"

namespace tovrin::app {

namespace {

const Logger kLog("chat");

}  // namespace

QCoro::Task<bool> fetchHistoryPage(ChatDeps deps, WorldPtr world, qint64 channelId, std::optional<qint64> before,
                                   std::function<void()> beforeMerge) {
  // Remembered before the first wait; a different value afterwards means the answer, or the
  // failure, belongs to an earlier session.
  const std::int64_t generation = deps.generation();
  try {
    HistoryResponse page;
    bool joined = true;
    const ChannelLog* log = world->logs.find(channelId);
    // Only a newest-page request for a log that needs a refresh and knows its fill point goes
    // through the refill; an older page, or a channel without such a log, takes the plain request
    // below.
    if (!before && world->needsRefresh(channelId) && log && log->fillUpTo) {
      QSet<qint64> held;
      for (const Message& m : log->messages) {
        held.insert(m.id);
      }
      // The held ids and this bound are read before the wait, since the log may change while it
      // lasts; `log` is not touched again afterwards. Without staleUpTo the fill point serves as
      // the bound.
      const qint64 bound = log->staleUpTo.value_or(*log->fillUpTo);
      auto fill = newestJoined(deps.history, channelId, *log->fillUpTo);
      const FillResult result = co_await std::move(fill);
      page = result.page;
      joined = result.joined;
      if (joined) {
        qint64 fresh = 0;
        for (const Message& m : page.messages) {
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
            // Counts held messages older than the refetched range: with 10, 20 and 30 held, a
            // bound of 30 and 25 as the oldest fetched, the count is 2. An empty page leaves it at
            // 0.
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
    if (before && beforeMerge) {
      beforeMerge();
    }
    if (deps.onHistory) {
      deps.onHistory(channelId, page, before.has_value(), joined);
    }
    co_return true;
  } catch (const ApiException& e) {
    if (deps.generation() != generation) {
      co_return false;  // the next session does not hear of the last one's failures
    }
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

QCoro::Task<void> runHistoryLoad(ChatDeps deps, WorldPtr world, qint64 channelId, std::optional<qint64> before,
                                 std::function<void()> beforeMerge, HistoryLoadPtr load,
                                 std::shared_ptr<HistoryLoads> keep) {
  auto fetch = fetchHistoryPage(deps, std::move(world), channelId, before, std::move(beforeMerge));
  const bool merged = co_await std::move(fetch);
  // Removed before finish, so whatever finish sets going no longer finds this load in the table.
  if (deps.loads) {
    deps.loads->remove(channelId, before.has_value(), load);
  }
  load->finish(merged);
  Q_UNUSED(keep);  // a pane's own table lives until its last load is done
}

}  // namespace tovrin::app
