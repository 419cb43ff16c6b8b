#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/update/manifest.h"
#include "app/update/update_ops.h"

namespace tovrin::app {

enum class StartKind { normal, watched, rolledBack, exitNow };

/// The previous update was rolled back.
struct RolledBack {
  QString version;  // the version that failed
  QString from;     // the version running now
  QString reason;
  QString toString() const { return QStringLiteral("RolledBack(%1, %2, %3)").arg(version, from, reason); }
  bool operator==(const RolledBack&) const = default;
};

struct StartOutcome {
  StartKind kind = StartKind::normal;
  std::optional<RolledBack> rolledBack;
  static StartOutcome of(StartKind kind) { return {kind, std::nullopt}; }
  static StartOutcome rolledBackWith(RolledBack notice) { return {StartKind::rolledBack, std::move(notice)}; }
  bool operator==(const StartOutcome&) const = default;
};

/// What the start check needs of the running process.
struct StartContext {
  QString installDir;
  QString programName;
  std::int64_t ownPid = 0;
  QString currentVersion = kCurrentVersion;
  QStringList environment;
  UpdateOps ops;
  std::int64_t watchMs = 60000;
};

/// Reads the journal before any window exists and decides what this start is. Never fails.
StartOutcome startCheck(const StartContext& context);

/// Writes `confirmed.json` for the running version (through ".tmp" and one rename).
void confirm(const QString& installDir, std::int64_t afterMs, bool atQuit, std::int64_t ownPid,
             const QString& currentVersion = kCurrentVersion, const RenameFn& rename = renameEntity);

/// Finishes an interrupted swap, deletes the ".old" files of a confirmed update and the staging
/// folder. `restart` (may be empty) runs when finishing the swap replaced the program. Never fails.
void cleanup(const QString& installDir, const QString& programName, const std::function<void()>& restart = {},
             const RenameFn& rename = renameEntity);

/// The log lines of a rollback report: from the hand-over to `version` on (at most 200), else the last 200.
QStringList rollbackLog(const QString& logText, const QString& version);

}  // namespace tovrin::app
