#pragma once

#include <optional>

#include "app/proto/rest_bodies.h"
#include "app/state/world.h"

namespace tovrin::app {

/// What a fetched history page brings that the unread counts have not seen.
struct HistoryNews {
  int messages = 0;
  int mentions = 0;
  bool operator==(const HistoryNews&) const = default;
};

/// Counted before the page is applied: only a newest page into a loaded log can bring news, and
/// neither my own messages nor ones already held count.
HistoryNews historyNews(const World& world, qint64 channelId, const HistoryResponse& page, bool older);

/// The largest id among the newest messages of all logs; none when no log holds a message.
std::optional<qint64> newestKnownId(const World& world);

}  // namespace tovrin::app
