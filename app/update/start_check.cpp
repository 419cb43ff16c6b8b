/*
 * Decides at program start what a journalled update needs, records that a version works, and
 * tidies up afterwards. `startCheck` reads the swap journal and answers with a normal start, a
 * watched one, a reported rollback or an order to exit. `confirm` writes the mark that `decide`
 * and `cleanup` look for: while a watched version lacks it, the old files are kept and a passed
 * deadline leads to a rollback. `cleanup` saves the journal after each file it moves, so a later
 * run can pick up an interrupted one.
 */
#include "app/update/start_check.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include "app/net/error_detail.h"
#include "app/update/swap_journal.h"
#include "app/update/update_exception.h"
#include "app/update/update_log.h"
#include "app/update/watch.h"

namespace tovrin::app {

namespace {
const QString kNeverConfirmed = QStringLiteral("never confirmed, found at the next start");

void warnRollingBack(const SwapJournal& j) {
  qCWarning(lcUpdate).noquote() << j.version.value_or(QString()) +
                                       QStringLiteral(" never confirmed: rolling back to ") +
                                       j.from.value_or(QString());
}

// For when the running program is the very version being undone: the old files return, the
// restored program is started and this process is told to exit. If the rollback fails, the present
// version carries on as a normal start.
StartOutcome goBack(const StartContext& c, SwapJournal& j, const QString& reason) {
  try {
    rollBack(c.installDir, j, reason, c.ops);
  } catch (const RollbackFailed& e) {
    qCWarning(lcUpdate).noquote() << e.text();
    return StartOutcome::of(StartKind::normal);
  }
  startRestored(c.installDir, c.programName, c.ownPid, c.environment, c.ops);
  return StartOutcome::of(StartKind::exitNow);
}

StartOutcome decide(const StartContext& c) {
  const QString file = journalFile(c.installDir);
  if (!existsAt(file))
    return StartOutcome::of(StartKind::normal);
  SwapJournal j;
  try {
    j = SwapJournal::read(file, c.installDir);
  } catch (const std::exception&) {
    return StartOutcome::of(StartKind::normal);
  }
  // An unfinished swap is not judged here; `cleanup` completes it. The code below also relies on
  // these fields being set.
  if (!j.phase || !j.done || !j.version || !j.from)
    return StartOutcome::of(StartKind::normal);
  if (*j.phase == kPhaseWatching) {
    // Nothing to watch when another version is running or this one already has its mark.
    if (*j.version != c.currentVersion || isConfirmed(c.installDir, j.version))
      return StartOutcome::of(StartKind::normal);
    const std::int64_t now = c.ops.nowMs();
    // An earlier start set this deadline and the version was still not confirmed when it passed.
    if (j.deadlineMs && *j.deadlineMs <= now) {
      warnRollingBack(j);
      return goBack(c, j, kNeverConfirmed);
    }
    // Set once and saved, so repeated crashes cannot extend the watch. With `watchMs` 60000 and a
    // first start at 1000000, the deadline is 1060000, and an unconfirmed start at or after that
    // rolls back.
    if (!j.deadlineMs) {
      j.deadlineMs = now + c.watchMs;
      j.save(file, c.ops.rename);
    }
    qCInfo(lcUpdate).noquote()
        << QStringLiteral("first start of %1 after %2, watched until %3Z")
               .arg(*j.version, *j.from,
                    QDateTime::fromMSecsSinceEpoch(*j.deadlineMs, Qt::UTC).toString(QStringLiteral("HH:mm:ss")));
    return StartOutcome::of(StartKind::watched);
  }
  // A rollback was begun but not recorded as finished, so it is run again with the saved reason.
  if (*j.phase == kPhaseRollingBack) {
    const QString reason = j.reason.value_or(kNeverConfirmed);
    warnRollingBack(j);
    // The version being undone has to hand over to the restored program; any other version can
    // finish the rollback in place and report it.
    if (*j.version == c.currentVersion)
      return goBack(c, j, reason);
    try {
      rollBack(c.installDir, j, reason, c.ops);
    } catch (const RollbackFailed& e) {
      qCWarning(lcUpdate).noquote() << e.text();
      return StartOutcome::of(StartKind::normal);
    }
    return StartOutcome::rolledBackWith({*j.version, *j.from, reason});
  }
  if (*j.phase == kPhaseRolledBack) {
    if (*j.version != c.currentVersion)
      return StartOutcome::rolledBackWith({*j.version, *j.from, j.reason.value_or(QStringLiteral("did not start"))});
    return StartOutcome::of(StartKind::normal);
  }
  return StartOutcome::of(StartKind::normal);
}
}  // namespace

// An exception from the check is logged and becomes a normal start, so a damaged update state does
// not keep the program from opening.
StartOutcome startCheck(const StartContext& context) {
  try {
    return decide(context);
  } catch (const std::exception& e) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("start check failed: ") + errorDetailCore(e);
    return StartOutcome::of(StartKind::normal);
  }
}

// Only the first confirmation of a version is written; later calls return at once and keep its pid
// and time.
void confirm(const QString& installDir, std::int64_t afterMs, bool atQuit, std::int64_t ownPid,
             const QString& currentVersion, const RenameFn& rename) {
  if (isConfirmed(installDir, currentVersion))
    return;
  makeFolders(stagingDir(installDir));
  const nlohmann::ordered_json o{{"version", currentVersion.toStdString()}, {"pid", ownPid}, {"after_ms", afterMs}};
  writeReplacing(confirmedFile(installDir), QByteArray::fromStdString(o.dump()), rename);
  if (atQuit)
    qCInfo(lcUpdate).noquote() << currentVersion + QStringLiteral(" confirmed at quit");
  else
    qCInfo(lcUpdate).noquote() << currentVersion + QStringLiteral(" confirmed after ") +
                                      QString::number(static_cast<double>(afterMs) / 1000.0, 'f', 1) +
                                      QStringLiteral(" s");
}

// Completes an unfinished swap, then deletes what is no longer needed and restarts if the program
// file was replaced. Failures are logged, not thrown.
void cleanup(const QString& installDir, const QString& programName, const std::function<void()>& restart,
             const RenameFn& rename) {
  try {
    if (!isFolder(installDir))
      return;
    const QString staging = stagingDir(installDir);
    const QString file = journalFile(installDir);
    if (!existsAt(file)) {
      // Without a journal nothing refers to the staged files, so they are leftovers.
      removeTree(staging);
      return;
    }
    SwapJournal j;
    try {
      j = SwapJournal::read(file, installDir);
    } catch (...) {
      qCWarning(lcUpdate).noquote() << QStringLiteral("swap journal kept, unreadable: ") +
                                           updateTypeOf(std::current_exception());
      return;
    }
    if (!j.done) {
      qCWarning(lcUpdate, "a swap did not finish: completing it");
      for (SwapEntry& e : j.files) {
        const QString target = joinPath(installDir, e.rel);
        const QString staged = joinPath(joinPath(installDir, j.staged), e.rel);
        try {
          // A staged file that is gone was moved before the interruption, even if the journal had
          // no time to say so.
          if (!existsAt(staged)) {
            e.moved = true;
            continue;
          }
          // A missing target may already have been renamed to .old. `keepAside` would delete that
          // copy first, so it is skipped.
          if (e.old && existsAt(target))
            keepAside(target, target + QStringLiteral(".old"), rename);
          makeFolders(QFileInfo(target).path());
          rename(staged, target);
          e.moved = true;
          // The running process still has the old code when its own file is replaced.
          if (e.rel == programName)
            j.restart = true;
          j.save(file, rename);
        } catch (...) {
          qCWarning(lcUpdate).noquote() << QStringLiteral("completing ") + e.rel + QStringLiteral(" failed: ") +
                                               updateTypeOf(std::current_exception());
          // `done` stays false, so the next run tries this entry again.
          return;
        }
      }
      try {
        j.done = true;
        j.save(file, rename);
      } catch (...) {
        qCWarning(lcUpdate).noquote() << QStringLiteral("journal not marked done: ") +
                                             updateTypeOf(std::current_exception());
        return;
      }
    }
    // The flag is cleared and saved before the restart, or the new process would find it and
    // restart again. Without a callback it stays set for a later run.
    const bool restartDue = j.restart && restart;
    if (restartDue) {
      try {
        j.restart = false;
        j.save(file, rename);
      } catch (...) {
        qCWarning(lcUpdate).noquote() << QStringLiteral("journal not updated: ") +
                                             updateTypeOf(std::current_exception());
      }
    }
    if (j.phase == kPhaseRolledBack) {
      removeTree(staging);
    } else if (!j.phase || isConfirmed(installDir, j.version)) {
      // Reached only when the journal has no phase or the version is confirmed. Until then the
      // .old files are what a rollback needs.
      int held = 0;
      for (const SwapEntry& e : j.files) {
        if (!e.old)
          continue;
        try {
          removeFile(joinPath(installDir, e.rel) + QStringLiteral(".old"));
        } catch (...) {
          qCDebug(lcUpdate).noquote() << QStringLiteral("not deleted: ") + updateTypeOf(std::current_exception());
          ++held;
        }
      }
      // One .old file that cannot be deleted keeps the staging folder as well.
      if (held > 0) {
        qCInfo(lcUpdate).noquote() << QStringLiteral("old files held: %1").arg(held);
      } else {
        qCInfo(lcUpdate, "old files deleted");
        removeTree(staging);
      }
    }
    if (restartDue)
      restart();
  } catch (...) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("cleanup failed: ") + updateTypeOf(std::current_exception());
  }
}

// Returns up to 200 lines from the last handover to `version`, or the last 200 when there is none.
// Of 500 lines with the mark at index 100 it gives 100 to 299; without a mark, 300 to 499.
QStringList rollbackLog(const QString& logText, const QString& version) {
  QString text = logText;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QStringList lines = text.split(QLatin1Char('\n'));
  while (!lines.isEmpty() && lines.last().isEmpty())
    lines.removeLast();
  const QString mark = QStringLiteral("handing over to ") + version;
  // Searching backwards finds the latest attempt when a version was tried more than once.
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    if (lines[i].contains(mark))
      return lines.mid(i, 200);
  }
  return lines.mid(std::max<qsizetype>(0, lines.size() - 200));
}

}  // namespace tovrin::app
