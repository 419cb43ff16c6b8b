#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/update/child_state.h"
#include "app/update/file_ops.h"

namespace tovrin::app {

/// The replaceable operations of the update, so tests can fail a rename, script a child or
/// drive time. `realUpdateOps` gives the real ones.
struct UpdateOps {
  RenameFn rename;
  std::function<void(const QString& program, const QString& dir, const QStringList& env)> startDetached;
  std::function<std::shared_ptr<ChildProcess>(const QString& program, const QString& dir, const QStringList& env)>
      startDetachedPid;
  std::function<ChildState(ChildProcess&)> stateOf;
  std::function<void(ChildProcess&)> kill;
  /// Wall time, UTC ms since 1970 (the journal's deadline is wall time).
  std::function<std::int64_t()> nowMs;
  /// Blocks for a while; only the watcher and the retry loops wait this way.
  std::function<void(std::int64_t ms)> sleepMs;
  /// The rename retry pause of the swap and the rollback.
  std::int64_t renamePauseMs = 200;
};

UpdateOps realUpdateOps();

/// A copy of the environment with TOVRIN_UPDATED_FROM set to `pid`, or removed when pid is none.
QStringList withUpdatedFrom(const QStringList& environment, std::optional<std::int64_t> pid);

}  // namespace tovrin::app
