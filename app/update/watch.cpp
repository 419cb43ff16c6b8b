/*
 * Watches a freshly started version and puts the old files back if it fails. run() polls the child
 * and the confirmation file until one of them decides or the deadline passes; rollBackWith() then
 * rereads the journal, calls rollBack() and starts the restored program. The journal is the shared
 * state: its version and phase say whether this watch may still act, and rollBack() saves it
 * before the first move and after each entry, so its progress is on disk.
 */
#include "app/update/watch.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "app/net/error_detail.h"
#include "app/update/update_log.h"

namespace tovrin::app {

namespace {
const char* kindName(WatchKind kind) {
  switch (kind) {
    case WatchKind::confirmed:
      return "confirmed";
    case WatchKind::abandoned:
      return "abandoned";
    case WatchKind::rolledBack:
      return "rolledBack";
    case WatchKind::rollbackFailed:
      break;
  }
  return "rollbackFailed";
}

// A file held by someone else; on Linux the nearest to a sharing or lock violation.
bool isBusy(int code) {
  return code == EBUSY || code == ETXTBSY;
}

// Retries a busy file for up to 5 s of wall time, pausing between tries, and turns any other
// FileFailure into RollbackFailed at once. rel is the name the error reports.
void moveWithRetry(const QString& rel, const QString& from, const QString& to, const UpdateOps& ops) {
  const std::int64_t began = ops.nowMs();
  for (;;) {
    try {
      makeFolders(QFileInfo(to).path());
      ops.rename(from, to);
      return;
    } catch (const FileFailure& e) {
      if (e.osError && isBusy(*e.osError) && ops.nowMs() - began < 5000) {
        ops.sleepMs(ops.renamePauseMs);
        continue;
      }
      throw RollbackFailed(rel, e.osError);
    }
  }
}
}  // namespace

QString WatchResult::toString() const {
  return QStringLiteral("WatchResult(") + QLatin1String(kindName(kind)) + QStringLiteral(", ") + reason +
         QLatin1Char(')');
}

// text() reads rel_ and code_, so both must be initialised before what_.
RollbackFailed::RollbackFailed(QString rel, std::optional<int> code)
    : rel_(std::move(rel)), code_(code), what_(text().toStdString()) {}

QString RollbackFailed::text() const {
  return QStringLiteral("rollback step failed: ") + rel_ + QStringLiteral(" (error ") +
         (code_ ? QString::number(*code_) : QStringLiteral("null")) + QLatin1Char(')');
}

// Malformed JSON, a missing or non-string version and an absent argument all count as not
// confirmed. The last argument of parse is false so that bad text gives a non-object instead of
// throwing.
bool isConfirmed(const QString& installDir, const std::optional<QString>& version) {
  if (!version)
    return false;
  try {
    const QByteArray text = readWhole(confirmedFile(installDir));
    const auto o = nlohmann::json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!o.is_object())
      return false;
    const auto v = o.find("version");
    return v != o.end() && v->is_string() && QString::fromStdString(v->get<std::string>()) == *version;
  } catch (const std::exception&) {
    return false;
  }
}

// Returns the deadline even if the journal can't be updated; the watch then still runs on the
// returned value.
std::int64_t armDeadline(const QString& installDir, const UpdateOps& ops, std::int64_t watchMs) {
  const std::int64_t deadline = ops.nowMs() + watchMs;
  try {
    SwapJournal journal = SwapJournal::read(journalFile(installDir), installDir);
    journal.deadlineMs = deadline;
    journal.save(journalFile(installDir), ops.rename);
  } catch (const std::exception&) {
  }
  return deadline;
}

// Can be repeated after dying partway: entries are judged by which files exist now, and the
// journal is saved after each. A restored entry has no .old left, so a second pass leaves it
// alone.
void rollBack(const QString& installDir, SwapJournal& journal, const QString& reason, const UpdateOps& ops) {
  const QString file = journalFile(installDir);
  journal.phase = kPhaseRollingBack;
  journal.reason = reason;
  journal.save(file, ops.rename);
  std::vector<QString> folders;
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    SwapEntry& entry = *it;
    const QString target = joinPath(installDir, entry.rel);
    const QString old = target + QStringLiteral(".old");
    const QString staged = joinPath(joinPath(installDir, journal.staged), entry.rel);
    if (entry.old) {
      if (sameFile(target, old)) {
        // Died between keeping the old file aside and moving the new one in: nothing to move.
        try {
          removeFile(old);
        } catch (const FileFailure& e) {
          throw RollbackFailed(entry.rel, e.osError);
        }
      } else if (existsAt(target) && existsAt(old)) {
        // The new file goes back to the staged tree as a link first, then the old file is renamed
        // over it: the program's path never stands empty, even if we die in between.
        makeFolders(QFileInfo(staged).path());
        bool linked = false;
        try {
          // link() fails if its destination exists, hence the removal first. If the link can't be
          // made, target is moved to staged instead, and the check after this block brings the
          // .old back.
          removeFile(staged);
          linked = !isFolder(target) &&
                   ::link(QFile::encodeName(target).constData(), QFile::encodeName(staged).constData()) == 0;
        } catch (const FileFailure&) {
        }
        if (!linked)
          moveWithRetry(entry.rel, target, staged, ops);
        else
          moveWithRetry(entry.rel, old, target, ops);
      }
      if (existsAt(old) && !existsAt(target))
        moveWithRetry(entry.rel, old, target, ops);
    } else {
      if (entry.moved && existsAt(target))
        moveWithRetry(entry.rel, target, staged, ops);
      folders.push_back(QFileInfo(target).path());
    }
    entry.moved = false;
    journal.save(file, ops.rename);
  }
  // Folders the update created, now empty, go again; never the install folder or above.
  const QString root = canonicalLoose(installDir);
  std::set<QString> seen;
  for (const QString& folder : folders) {
    if (!seen.insert(folder).second)
      continue;
    // With a/b/c.txt taken away, this tries a/b, then a, and stops at the first folder that can't
    // be removed, such as one still holding files.
    for (QString at = canonicalLoose(folder); strictlyInside(at, root); at = QFileInfo(at).path()) {
      if (!removeEmptyFolder(at))
        break;
    }
  }
  journal.phase = kPhaseRolledBack;
  journal.save(file, ops.rename);
}

void startRestored(const QString& installDir, const QString& programName, std::int64_t pid,
                   const QStringList& environment, const UpdateOps& ops) {
  ops.startDetached(joinPath(installDir, programName), installDir, withUpdatedFrom(environment, pid));
}

UpdateWatch::UpdateWatch(QStringList environment, QString installDir, QString version,
                         std::shared_ptr<ChildProcess> child, std::int64_t deadlineMs, QString programName,
                         std::int64_t ownPid, UpdateOps ops)
    : environment_(std::move(environment)),
      installDir_(std::move(installDir)),
      version_(std::move(version)),
      child_(std::move(child)),
      deadlineMs_(deadlineMs),
      programName_(std::move(programName)),
      ownPid_(ownPid),
      ops_(std::move(ops)) {}

// Whole seconds, rounded down: 2999 ms gives 2.
std::int64_t UpdateWatch::secondsSinceStart() const {
  return (ops_.nowMs() - startMs_) / 1000;
}

// An unreadable journal counts as ours, so run() still ends the child; rollBackWith() reads it
// again and reports rollbackFailed if that throws too.
bool UpdateWatch::journalIsOurs() const {
  try {
    const SwapJournal j = SwapJournal::read(journalFile(installDir_), installDir_);
    return j.version == version_ && (j.phase == kPhaseWatching || j.phase == kPhaseRollingBack);
  } catch (const std::exception&) {
    return true;
  }
}

WatchResult UpdateWatch::run() {
  startMs_ = ops_.nowMs();
  if (!child_)
    return rollBackWith(QStringLiteral("could not be started"));
  for (;;) {
    // The state is read before the confirmation. The other way round, a child that confirmed and
    // ended between the two reads would be rolled back.
    const ChildState state = ops_.stateOf(*child_);
    if (isConfirmed(installDir_, version_))
      return {WatchKind::confirmed, {}};
    if (state.kind == ChildKind::ended)
      return rollBackWith(
          QStringLiteral("exited with code %1 after %2 s").arg(state.exitCode).arg(secondsSinceStart()));
    if (state.kind == ChildKind::gone)
      return rollBackWith(QStringLiteral("exited after %1 s").arg(secondsSinceStart()));
    if (ops_.nowMs() >= deadlineMs_)
      break;
    ops_.sleepMs(kPollMs);
  }
  if (isConfirmed(installDir_, version_))
    return {WatchKind::confirmed, {}};
  // A journal for another version or in another phase means this update is no longer ours to
  // settle, so the child is left running.
  if (!journalIsOurs())
    return {WatchKind::abandoned, {}};
  try {
    ops_.kill(*child_);
  } catch (const std::exception& e) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("kill failed: ") + errorDetailCore(e);
  }
  const std::int64_t killedAt = ops_.nowMs();
  // The files are moved back after this, so the child gets up to kKillWaitMs to end; after that
  // the work goes on regardless.
  while (ops_.stateOf(*child_).kind == ChildKind::running && ops_.nowMs() - killedAt < kKillWaitMs)
    ops_.sleepMs(kPollMs);
  if (isConfirmed(installDir_, version_)) {
    // It confirmed between the deadline and its end: the new version is good, start it again.
    try {
      startRestored(installDir_, programName_, ownPid_, environment_, ops_);
    } catch (const std::exception&) {
    }
    return {WatchKind::confirmed, {}};
  }
  return rollBackWith(QStringLiteral("no home screen within 60 s"));
}

// Ownership is tested again on a fresh read, since the journal may have changed during the wait.
// Unlike in journalIsOurs(), a failed read counts as an error here. If the restored program
// doesn't start, the result is still rolledBack, because the files are back.
WatchResult UpdateWatch::rollBackWith(const QString& reason) {
  try {
    SwapJournal journal = SwapJournal::read(journalFile(installDir_), installDir_);
    if (!(journal.version == version_ && (journal.phase == kPhaseWatching || journal.phase == kPhaseRollingBack)))
      return {WatchKind::abandoned, {}};
    rollBack(installDir_, journal, reason, ops_);
  } catch (const RollbackFailed& e) {
    qCWarning(lcUpdate).noquote() << e.text();
    return {WatchKind::rollbackFailed, reason};
  } catch (const std::exception& e) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("rollback failed: ") + errorDetailCore(e);
    return {WatchKind::rollbackFailed, reason};
  }
  try {
    startRestored(installDir_, programName_, ownPid_, environment_, ops_);
  } catch (const std::exception&) {
  }
  return {WatchKind::rolledBack, reason};
}

}  // namespace tovrin::app
