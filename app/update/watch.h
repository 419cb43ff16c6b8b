#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/update/swap_journal.h"
#include "app/update/update_ops.h"

namespace tovrin::app {

/// The confirmation window of a handed-over version.
inline constexpr std::int64_t kWatchMs = 60000;

enum class WatchKind { confirmed, abandoned, rolledBack, rollbackFailed };

struct WatchResult {
  WatchKind kind = WatchKind::confirmed;
  QString reason;
  QString toString() const;
  bool operator==(const WatchResult&) const = default;
};

/// A rollback move that failed.
class RollbackFailed : public std::exception {
 public:
  RollbackFailed(QString rel, std::optional<int> code);
  const QString& rel() const { return rel_; }
  std::optional<int> code() const { return code_; }
  /// "rollback step failed: " + rel + " (error " + code + ")".
  QString text() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString rel_;
  std::optional<int> code_;
  std::string what_;
};

/// `confirmed.json` names this version.
bool isConfirmed(const QString& installDir, const std::optional<QString>& version);

/// Sets the journal's deadline to now + `watchMs` and saves it; a failure of that is ignored.
std::int64_t armDeadline(const QString& installDir, const UpdateOps& ops, std::int64_t watchMs = kWatchMs);

/// Moves the swap back file by file, last entry first, saving the journal after each.
/// Throws RollbackFailed (or a FileFailure of a journal write).
void rollBack(const QString& installDir, SwapJournal& journal, const QString& reason, const UpdateOps& ops);

/// Starts the installed program for the next run, naming `pid` in TOVRIN_UPDATED_FROM.
void startRestored(const QString& installDir, const QString& programName, std::int64_t pid,
                   const QStringList& environment, const UpdateOps& ops);

/// One watch of a handed-over program, run by the old program after it has shut its window.
/// Blocks between polls: nothing else runs in the watcher.
class UpdateWatch {
 public:
  static constexpr std::int64_t kPollMs = 500;
  static constexpr std::int64_t kKillWaitMs = 5000;

  UpdateWatch(QStringList environment, QString installDir, QString version, std::shared_ptr<ChildProcess> child,
              std::int64_t deadlineMs, QString programName, std::int64_t ownPid, UpdateOps ops);
  WatchResult run();

 private:
  WatchResult rollBackWith(const QString& reason);
  bool journalIsOurs() const;
  std::int64_t secondsSinceStart() const;

  QStringList environment_;
  QString installDir_;
  QString version_;
  std::shared_ptr<ChildProcess> child_;
  std::int64_t deadlineMs_;
  QString programName_;
  std::int64_t ownPid_;
  UpdateOps ops_;
  std::int64_t startMs_ = 0;
};

}  // namespace tovrin::app
