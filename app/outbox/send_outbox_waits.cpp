// The outbox's steps that wait: voice-note uploads and the resume after a reconnect.
#include "app/outbox/send_outbox.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "app/copy/error_detail.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {
const Logger kLog("chat.outbox");
}  // namespace

// ---- uploads ----

void SendOutbox::uploadSlowMark(const OutboxItemPtr& item) {
  // The timer can fire after the upload has settled, the item has been removed or the outbox has
  // ended, so all of that is checked again here.
  if (!ended_ && has(item) && item->uploading && !item->slow) {
    item->slow = true;
    note();
  }
}

void SendOutbox::retryUpload(const OutboxItemPtr& item) {
  // This timer has fired, so its id is cleared first; startUpload would otherwise cancel a spent
  // timer.
  item->retryTimer = 0;
  if (!ended_ && has(item) && item->state == OutboxState::queued) {
    startUpload(item);
  }
}

// The item is taken by value so that the coroutine frame keeps it alive across the await, even if
// it leaves the list meanwhile.
QCoro::Task<> SendOutbox::startUpload(OutboxItemPtr item) {
  // The uploading flag keeps one item from having two uploads at once, and the missing bytes stop
  // an item whose upload has already succeeded.
  if (ended_ || !item->bytes || item->uploading || !has(item)) {
    co_return;
  }
  item->uploading = true;
  if (item->retryTimer) {
    timers_.cancel(item->retryTimer);
    item->retryTimer = 0;
  }
  item->state = OutboxState::sending;
  item->slow = false;
  if (item->slowTimer) {
    timers_.cancel(item->slowTimer);
  }
  item->slowTimer = later(kSlowMs, item, [this](const OutboxItemPtr& it) { uploadSlowMark(it); });
  note();

  // The outbox can be destroyed while the upload is awaited. This weak pointer lives in the
  // coroutine frame, so it can be tested afterwards before any member is touched.
  std::weak_ptr<bool> alive = alive_;
  const QByteArray bytes = *item->bytes;
  std::optional<Attachment> done;
  std::optional<ApiException> refusal;
  std::optional<QString> failure;
  try {
    const QString type = QStringLiteral("audio/ogg");
    const QString name = QStringLiteral("voice.ogg");
    auto upload = deps_.upload(bytes, type, name);
    done = co_await std::move(upload);
  } catch (const ApiException& e) {
    refusal = e;
  } catch (...) {
    failure = errorDetailCore(std::current_exception());
  }
  const auto a = alive.lock();
  if (!a || !*a) {
    co_return;
  }
  item->uploading = false;
  if (ended_ || !has(item)) {
    co_return;
  }
  if (done) {
    if (item->slowTimer) {
      timers_.cancel(item->slowTimer);
      item->slowTimer = 0;
    }
    item->slow = false;
    item->bytes.reset();
    // From here on the item has a frame and no bytes, so resume writes it out instead of uploading
    // again. The channel is dereferenced unchecked: an item with bytes must have one.
    item->message = ClientMsg(ClientMsgSend{*item->channel, QString(), {done->id}, std::nullopt});
    // An item held during the upload stays held with its frame ready; only its display changes.
    if (item->state == OutboxState::held) {
      // Age counts from creation, not from this attempt: an item created at 10000 ms goes out at
      // 129999 ms but is held at 130000 ms.
      note();
    } else if (clock_.monotonic_ms() - item->created < kGiveUpMs) {
      go(item);
    } else {
      hold(item);
    }
  } else if (refusal && refusal->code() == QStringLiteral("unauthorized")) {
    // This code is tested before the status range below, which would otherwise treat a 401 as a
    // refusal of this one item.
    remove(item);
    deps_.sessionRejected(std::nullopt);
  } else if (refusal && refusal->status() >= 1 && refusal->status() <= 499) {
    // Statuses 1 to 499 are final for the item. Status 0, 500 and above, and any other exception
    // go to uploadFailed, which may try again.
    stopAll(*item);
    item->state = OutboxState::refused;
    item->code = refusal->code();
    item->slow = false;
    kLog.warning(label(*item, false) + QStringLiteral(": refused: ") +
                 serverErrorDetail(refusal->code(), refusal->message(), cleanDetail));
    note();
  } else {
    uploadFailed(item, refusal ? refusal->code() : failure.value_or(QString()));
  }
}

void SendOutbox::uploadFailed(const OutboxItemPtr& item, const QString& why) {
  if (item->slowTimer) {
    timers_.cancel(item->slowTimer);
    item->slowTimer = 0;
  }
  item->slow = false;
  if (item->state != OutboxState::held) {
    // The limit is checked at failure, not when the retry fires. A failure 118 s after creation
    // still schedules a retry at 123 s; if that fails too, the item is held.
    if (clock_.monotonic_ms() - item->created < kGiveUpMs) {
      queue(item);
      item->retryTimer = later(kUploadRetryMs, item, [this](const OutboxItemPtr& it) { retryUpload(it); });
      return;
    }
    kLog.warning(label(*item, false) + QStringLiteral(": not sent: upload failed (") + why + ")");
    item->state = OutboxState::held;
  }
  note();
}

// ---- history pages and the resume after a reconnect ----

void SendOutbox::onPage(qint64 channel, const HistoryResponse& page, bool older) {
  if (ended_) {
    return;
  }
  // remove changes items_, so the loop walks a copy and asks has before using each item.
  const auto copy = items_;
  for (const auto& item : copy) {
    if (!has(item) || !item->receipted || !ofEarlierEpoch(*item, epoch_) || item->channel != channel || !item->send()) {
      continue;
    }
    std::optional<qint64> found;
    // An id already matched by resume is looked up exactly; only an item without one is compared
    // by content.
    if (item->echoId) {
      const qint64 want = *item->echoId;
      if (std::any_of(page.messages.begin(), page.messages.end(), [want](const Message& m) { return m.id == want; })) {
        found = want;
      }
    } else {
      found = findIn(*item, page.messages);
    }
    if (found) {
      claimed_.insert(*found);
      item->echoId = found;
      remove(item);
      continue;
    }
    // An older page can confirm an item, but its absence there proves nothing.
    if (older) {
      continue;
    }
    // Absence counts only if the page reaches back to the item's starting point, with front() read
    // as the oldest message. With after at 500, a page starting at 480 covers it; one starting at
    // 510 with more behind it leaves 501 to 509 unseen, so the item stays.
    const bool covers =
        !page.hasMore || (!page.messages.isEmpty() && page.messages.front().id <= item->after.value_or(0));
    if (covers) {
      kLog.info(label(*item, false) + QStringLiteral(": stored, not in the page: dropped"));
      remove(item);
    }
  }
}

QCoro::Task<> SendOutbox::resume(int arrivedBefore, int pagesBefore) {
  if (resuming_) {
    co_return;
  }
  resuming_ = true;
  std::weak_ptr<bool> alive = alive_;
  // The epoch can move during the awaits. The pass judges items by this fixed value and compares
  // it at the end.
  const std::int64_t passEpoch = epoch_;
  int arrived = arrivedBefore;
  int pages = pagesBefore;
  std::vector<OutboxItemPtr> found;
  bool inFlightAny = false;
  try {
    std::vector<OutboxItemPtr> toFind;
    for (const auto& item : items_) {
      if (item->receipted && ofEarlierEpoch(*item, passEpoch)) {
        // The flag stops a repeated pass from counting the same item twice, as the totals are
        // carried over.
        if (!item->countedArrived) {
          item->countedArrived = true;
          ++arrived;
        }
        // These are matched only against pages read for in-flight items; no page is fetched for
        // them alone.
        if (item->send() && !item->echoId) {
          toFind.push_back(item);
        }
      }
    }
    // In-flight items by channel, channels in the order first met.
    std::vector<std::pair<qint64, std::vector<OutboxItemPtr>>> groups;
    for (const auto& item : items_) {
      if (!ofEarlierEpoch(*item, passEpoch) || !item->send() || item->receipted ||
          (item->state != OutboxState::sending && item->state != OutboxState::unsure &&
           item->state != OutboxState::held)) {
        continue;
      }
      inFlightAny = true;
      stopTimers(*item);
      // Without a starting point there is no range to read, so the item goes straight to the
      // closing loop.
      if (!item->after) {
        continue;
      }
      const qint64 ch = item->send()->channelId;
      auto g = std::find_if(groups.begin(), groups.end(), [ch](const auto& e) { return e.first == ch; });
      if (g == groups.end()) {
        groups.push_back({ch, {}});
        g = groups.end() - 1;
      }
      g->second.push_back(item);
    }

    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      const qint64 channel = groups[gi].first;
      const std::vector<OutboxItemPtr> group = groups[gi].second;
      qint64 since = *group.front()->after;
      // One read serves the whole channel, so it starts from the lowest point: 120, 90 and 150
      // give 90.
      for (const auto& item : group) {
        since = std::min(since, *item->after);
      }
      std::optional<FillResult> read;
      QString failedType;
      try {
        auto fill = newestJoined(deps_.fetchHistory, channel, since);
        read = co_await std::move(fill);
      } catch (const std::exception& e) {
        failedType = typeName(typeid(e));
      } catch (...) {
        failedType = QStringLiteral("unknown");
      }
      const auto a = alive.lock();
      if (!a || !*a) {
        co_return;
      }
      if (ended_) {
        resuming_ = false;
        co_return;
      }
      if (!read) {
        kLog.warning(QStringLiteral("could not read the newest page (%1): %2 item(s) not found")
                         .arg(failedType)
                         .arg(group.size()));
        // The group stays unmatched, and the closing loop treats it like items that did not
        // arrive.
        continue;
      }
      const QList<Message>& messages = read->page.messages;
      // Receipted items claim their ids before the in-flight group is matched. They stay in the
      // list with an echoId, which onPage uses later.
      for (const auto& item : toFind) {
        if (item->channel == channel && !item->echoId && has(item)) {
          if (const auto id = findIn(*item, messages)) {
            item->echoId = id;
            claimed_.insert(*id);
          }
        }
      }
      for (const auto& item : group) {
        if (const auto id = findIn(*item, messages)) {
          claimed_.insert(*id);
          found.push_back(item);
        }
      }
      pages += read->pages;
    }
    if (ended_) {
      resuming_ = false;
      co_return;
    }
    for (const auto& item : found) {
      // An item found early can have left the list while a later channel was being read.
      if (has(item)) {
        confirmed(*item);
        remove(item);
      }
    }
  } catch (...) {
    // Nobody awaits the resume: an unexpected failure is logged here, never lost.
    resuming_ = false;
    kLog.warning(QStringLiteral("resume failed: ") + errorDetailCore(std::current_exception()));
    co_return;
  }
  // This must be cleared before the restart below, or the nested resume would return at once.
  resuming_ = false;
  arrived += static_cast<int>(found.size());

  // Another reconnect overtook this pass, so nothing is written on its findings; a new pass starts
  // with the totals so far.
  if (epoch_ != passEpoch) {
    resume(arrived, pages);
    co_return;
  }

  int sentAgain = 0;
  int heldCount = 0;
  const std::int64_t now = clock_.monotonic_ms();
  const auto copy = items_;
  for (const auto& item : copy) {
    // Refused and held items are left as they are, receipted ones have arrived, and those sending
    // in the current epoch are already on their way.
    if (!has(item) || item->state == OutboxState::refused || item->receipted || item->state == OutboxState::held ||
        (item->state == OutboxState::sending && !ofEarlierEpoch(*item, passEpoch))) {
      continue;
    }
    const bool fromBefore = ofEarlierEpoch(*item, passEpoch);
    const bool tooOld = now - item->created >= kGiveUpMs;
    // Light items are never held or queued here: they are given up, written or dropped.
    if (item->light()) {
      if (tooOld) {
        giveUp(item);
      } else if (writeOut(item)) {
        ++sentAgain;
      } else {
        remove(item);
      }
      continue;
    }
    if (tooOld) {
      hold(item);
      if (fromBefore) {
        ++heldCount;
      }
    } else if (!item->message) {
      // No frame means the upload has not finished. If one is still running, startUpload returns
      // without starting another.
      startUpload(item);
    } else if (writeOut(item)) {
      if (fromBefore) {
        ++sentAgain;
      }
    } else {
      queue(item);
    }
  }
  if (inFlightAny || arrived > 0) {
    kLog.info(QStringLiteral("after the reconnect: %1 had arrived, %2 sent again, %3 held, %4 page(s) read")
                  .arg(arrived)
                  .arg(sentAgain)
                  .arg(heldCount)
                  .arg(pages));
  }
}

}  // namespace tovrin::app
