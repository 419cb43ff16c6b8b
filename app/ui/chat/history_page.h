#pragma once

// One history page of a channel fetched and merged into the controller's World: the newest page
// (joined to the held log after a reconnect), or one older than a message. UI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "app/state/world.h"
#include "app/ui/chat/chat_deps.h"

namespace tovrin::app {

/// Runs to its end even when the pane that asked is gone: the page belongs to the controller's
/// World. `beforeMerge` runs just before an older page is merged; true when the page was merged.
QCoro::Task<bool> fetchHistoryPage(ChatDeps deps, WorldPtr world, qint64 channelId, std::optional<qint64> before,
                                   std::function<void()> beforeMerge);

/// Runs one load into the shared table, takes it out again when done and finishes `load`; `keep`
/// lives until then.
QCoro::Task<void> runHistoryLoad(ChatDeps deps, WorldPtr world, qint64 channelId, std::optional<qint64> before,
                                 std::function<void()> beforeMerge, HistoryLoadPtr load,
                                 std::shared_ptr<HistoryLoads> keep);

}  // namespace tovrin::app
