/*
 * Computes new channel logs from old ones, leaving the inputs untouched. _atReady marks what was
 * held when a ready frame came, and _mergePage takes such a mark to tell deleted messages from
 * ones that arrived later. _bounded and _cut trim from the oldest end.
 */
#include "app/state/channel_log.h"

#include <algorithm>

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
  return MessageList::merged(held, incoming);
}

MessageList ChannelLog::_mergePage(const MessageList& held, const QList<Message>& page,
                                   std::optional<qint64> staleUpTo) {
  if (page.isEmpty()) {
    if (!staleUpTo) {
      return held;
    }
    // Everything held at the ready frame is gone on the server.
    return held.filteredById([&](qint64 id) { return id > *staleUpTo; });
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
    // Held messages newer than the page but not past the mark are gone too. With 5, 8 and 12 held,
    // a page of 6, 8, 10 and a mark of 12, the range is 6 to 12: 12 is dropped, 5 lies below it
    // and stays.
    high = *staleUpTo;
  }
  const MessageList kept = held.filteredById([&](qint64 id) {
    const bool deletedOnServer = id >= low && id <= high && !inPage.contains(id);
    return !deletedOnServer;
  });
  return _merge(kept, page);
}

ChannelLog ChannelLog::_bounded() const {
  // A reader who brought the log to 600 messages gets a limit of 2600.
  const qsizetype most = kMostHeld + readerHeld;
  const qsizetype mostBytes = kMostHeldBytes + readerBytes;
  if (messages.size() <= most && messages.bytes() <= mostBytes) {
    return *this;
  }
  ChannelLog out = *this;
  if (out.messages.dropOldest(most, mostBytes) > 0) {
    out.hasMore = true;
  }
  return out;
}

ChannelLog ChannelLog::_cut(qsizetype keep, qsizetype mostBytes) const {
  if (messages.size() <= keep && messages.bytes() <= mostBytes) {
    return *this;
  }
  ChannelLog out = *this;
  if (out.messages.dropOldest(keep, mostBytes) > 0) {
    out.hasMore = true;
    out.readerHeld = 0;
    out.readerBytes = 0;
  }
  return out;
}

ChannelLog ChannelLog::_atReady(qint64 oldWorldEpoch) const {
  ChannelLog out = *this;
  if (!messages.isEmpty()) {
    out.staleUpTo = messages.last().id;
  } else if (loaded) {
    // Zero tells a log known to be empty from one never loaded, which gets no mark.
    out.staleUpTo = 0;
  } else {
    out.staleUpTo = std::nullopt;
  }
  const bool staleAlready = loaded && epoch != oldWorldEpoch;
  // A log not refetched since an earlier ready keeps its older mark, or the gap would stay open:
  // with fillUpTo 40 and a newest id of 55, the refetch must still reach 40.
  out.fillUpTo = staleAlready ? (fillUpTo ? fillUpTo : out.staleUpTo) : out.staleUpTo;
  return out;
}

}  // namespace tovrin::app
