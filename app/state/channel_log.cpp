#include "app/state/channel_log.h"

#include <algorithm>
#include <map>

#include <QSet>

namespace tovrin::app {

ChannelLog ChannelLog::_with(MessageList newMessages, std::optional<bool> newHasMore, std::optional<bool> newLoaded,
                             std::optional<qint64> newEpoch) const {
  ChannelLog out = *this;
  out.messages = std::move(newMessages);
  if (newHasMore) {
    out.hasMore = *newHasMore;
  }
  if (newLoaded) {
    out.loaded = *newLoaded;
  }
  if (newEpoch) {
    out.epoch = *newEpoch;
  }
  return out;
}

MessageList ChannelLog::_merge(const MessageList& held, const QList<Message>& incoming) {
  if (incoming.size() == 1) {
    return held.withMerged(incoming.first());  // one live message: only its chunk is copied
  }
  std::map<qint64, Message> byId;
  for (const Message& m : held) {
    byId.insert_or_assign(m.id, m);
  }
  for (const Message& m : incoming) {
    byId.insert_or_assign(m.id, m);
  }
  QList<Message> sorted;
  sorted.reserve(qsizetype(byId.size()));
  for (auto& [id, m] : byId) {
    sorted.append(std::move(m));
  }
  return MessageList::fromSorted(sorted);
}

MessageList ChannelLog::_mergePage(const MessageList& held, const QList<Message>& page,
                                   std::optional<qint64> staleUpTo) {
  if (page.isEmpty()) {
    if (!staleUpTo) {
      return held;
    }
    // Everything held at the ready frame is gone on the server.
    QList<Message> kept;
    for (const Message& m : held) {
      if (m.id > *staleUpTo) {
        kept.append(m);
      }
    }
    return MessageList::fromSorted(kept);
  }
  qint64 low = page.first().id;
  qint64 high = low;
  QSet<qint64> inPage;
  for (const Message& m : page) {
    low = std::min(low, m.id);
    high = std::max(high, m.id);
    inPage.insert(m.id);
  }
  if (staleUpTo && *staleUpTo > high) {
    high = *staleUpTo;
  }
  QList<Message> kept;
  for (const Message& m : held) {
    const bool deletedOnServer = m.id >= low && m.id <= high && !inPage.contains(m.id);
    if (!deletedOnServer) {
      kept.append(m);
    }
  }
  return _merge(MessageList::fromSorted(kept), page);
}

ChannelLog ChannelLog::_atReady(qint64 oldWorldEpoch) const {
  ChannelLog out = *this;
  if (!messages.isEmpty()) {
    out.staleUpTo = messages.last().id;
  } else if (loaded) {
    out.staleUpTo = 0;
  } else {
    out.staleUpTo = std::nullopt;
  }
  const bool staleAlready = loaded && epoch != oldWorldEpoch;
  out.fillUpTo = staleAlready ? (fillUpTo ? fillUpTo : out.staleUpTo) : out.staleUpTo;
  return out;
}

}  // namespace tovrin::app
