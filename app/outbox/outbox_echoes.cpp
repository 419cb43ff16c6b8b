/*
 * Matches the user's own messages, as the server gives them, to items of the outbox. echoes()
 * compares one frame with one message, findIn() applies it to a list, bound by the signed-in user,
 * the item's place and claimed_, and search() runs findIn() over newly fetched history, channel by
 * channel. search() puts its matches into claimed_, so two items with the same text need two
 * messages. Without a signedIn() first, findIn() gives nothing.
 */
#include "app/outbox/outbox_echoes.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/outbox/outbox_item.h"

namespace tovrin::app {

namespace {

const Logger kLog("chat.outbox");

}  // namespace

OutboxEchoes::OutboxEchoes(HistoryFetch fetch) : fetch_(std::move(fetch)) {}

OutboxEchoes::~OutboxEchoes() {
  *alive_ = false;
}

bool OutboxEchoes::echoes(const ClientMsgSend& frame, const Message& message) {
  // Only the frame's text is trimmed: a frame " hi " matches the message "hi".
  if (message.channelId != frame.channelId || message.content != frame.content.trimmed() ||
      message.attachments.size() != frame.attachments.size()) {
    return false;
  }
  for (qsizetype i = 0; i < frame.attachments.size(); ++i) {
    if (message.attachments[i].id != frame.attachments[i]) {
      return false;
    }
  }
  return true;
}

std::optional<qint64> OutboxEchoes::findIn(const OutboxItem& item, const QList<Message>& messages) const {
  const ClientMsgSend* frame = item.send();
  if (!frame || !me_) {
    return std::nullopt;
  }
  const qint64 after = item.after.value_or(0);
  for (const Message& m : messages) {
    if (m.authorId == *me_ && m.id > after && !claimed_.contains(m.id) && echoes(*frame, m)) {
      return m.id;
    }
  }
  return std::nullopt;
}

QCoro::Task<OutboxEchoes::Search> OutboxEchoes::search(
    Groups groups, Items known, std::function<bool(const std::shared_ptr<OutboxItem>&)> present) {
  std::weak_ptr<bool> alive = alive_;
  Search out;
  for (const auto& [channel, group] : groups) {
    // Each group needs at least one item, and each of its items a place.
    qint64 since = *group.front()->after;
    for (const auto& item : group) {
      since = std::min(since, *item->after);
    }
    std::optional<FillResult> read;
    QString failedType;
    try {
      auto fill = newestJoined(fetch_, channel, since);
      read = co_await std::move(fill);
    } catch (const std::exception& e) {
      failedType = typeName(typeid(e));
    } catch (...) {
      failedType = QStringLiteral("unknown");
    }
    const auto a = alive.lock();
    // The object may be gone after the co_await, so the flag is read before any member.
    if (!a || !*a || ended_) {
      co_return out;
    }
    if (!read) {
      kLog.warning(QStringLiteral("could not read the newest page (%1): %2 item(s) not found")
                       .arg(failedType)
                       .arg(group.size()));
      continue;
    }
    const QList<Message>& messages = read->page.messages;
    // The receipted items claim first: if one of them and an in-flight item both say "ok" and the
    // history holds a single "ok", the in-flight item stays unfound.
    for (const auto& item : known) {
      if (item->channel == channel && !item->echoId && present(item)) {
        if (const auto id = findIn(*item, messages)) {
          item->echoId = id;
          claimed_.insert(*id);
        }
      }
    }
    for (const auto& item : group) {
      if (const auto id = findIn(*item, messages)) {
        claimed_.insert(*id);
        out.found.push_back(item);
      }
    }
    out.pages += read->pages;
  }
  co_return out;
}

void OutboxEchoes::end() {
  ended_ = true;
  claimed_.clear();
}

}  // namespace tovrin::app
