/*
 * Compares messages by id, to count those on a fetched page that a log lacks and to find the
 * highest id held.
 */
#include "app/state/history_counts.h"

#include "app/state/mentions.h"

namespace tovrin::app {

HistoryNews historyNews(const World& world, qint64 channelId, const HistoryResponse& page, bool older) {
  HistoryNews news;
  if (older)
    return news;
  const ChannelLog* log = world.logs.find(channelId);
  if (!log || !log->loaded)
    return news;
  for (const auto& message : page.messages) {
    // Without a known user no message is skipped as my own, and mentionOf then finds no mentions.
    if ((world.me && message.authorId == world.me->id) || log->messages.byId(message.id))
      continue;
    ++news.messages;
    if (mentionOf(message, world.me))
      ++news.mentions;
  }
  return news;
}

std::optional<qint64> newestKnownId(const World& world) {
  std::optional<qint64> newest;
  world.logs.forEachUnordered([&](qint64, const ChannelLog& log) {
    // Looks at the last message only, so it relies on each log being ordered by rising id.
    if (!log.messages.isEmpty() && (!newest || log.messages.last().id > *newest))
      newest = log.messages.last().id;
  });
  return newest;
}

}  // namespace tovrin::app
