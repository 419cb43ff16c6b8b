/*
 * Replaces the running program's files with an offered version and starts it. install() drives the
 * steps in order: probe the staging folder, download the zip, unpack it, swap the files in, then
 * hand over or restart. The download moves chunks on the event loop while a worker writes and
 * hashes them. swap() saves a journal before its first move and keeps undo steps in memory;
 * watch() and the rollback behind it work from that journal later.
 */
#include "app/net/tovrin_api.h"

#include "app/update/updater.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QProcessEnvironment>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <unistd.h>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <cerrno>

#include "app/net/error_detail.h"
#include "app/update/download_writer.h"
#include "app/update/update_log.h"

namespace tovrin::app {

namespace {
bool isBusy(const std::optional<int>& code) {
  return code && (*code == EBUSY || *code == ETXTBSY);
}

// Gives "FileFailure 13" when there is an errno, "FileFailure null" for a file failure without
// one, otherwise the bare type name.
QString failureLabel(const std::exception_ptr& failure) {
  const QString type = updateTypeOf(failure);
  if (const auto code = osCodeOf(failure))
    return type + QLatin1Char(' ') + QString::number(*code);
  try {
    std::rethrow_exception(failure);
  } catch (const FileFailure&) {
    return type + QStringLiteral(" null");
  } catch (...) {
  }
  return type;
}
}  // namespace

Updater::Updater(QNetworkAccessManager& client, base::Timers& timers, QString installDir, QString programName,
                 Options options, UpdateOps ops)
    : client_(client),
      timers_(timers),
      installDir_(std::move(installDir)),
      programName_(std::move(programName)),
      options_(std::move(options)),
      ops_(std::move(ops)),
      environment_(QProcessEnvironment::systemEnvironment().toStringList()),
      ownPid_(::getpid()) {}

QCoro::Task<void> Updater::install(AppManifest manifest, ProgressFn progress) {
  // If the start fails after a finished swap, a repeated install() skips the download and the
  // moves and tries just the start again.
  if (!swapped_) {
    const QString staging = stagingDir(installDir_);
    try {
      // Tests writing before the download, so an unwritable folder fails early rather than after
      // the whole package has come in.
      writeProbe(staging);
    } catch (const FileFailure&) {
      folderOrDisk(std::current_exception(), QStringLiteral("probe"));
      throw;
    }
    const QString zip = co_await download(manifest, staging, progress);
    const QString staged = co_await unpack(zip, staging);
    swap(staged, options_.currentVersion, manifest.version);
    swapped_ = true;
  }
  if (options_.handOver) {
    co_await handOverTo(manifest.version);
  } else {
    co_await restart();
  }
}

void Updater::writeProbe(const QString& folder) {
  makeFolders(folder);
  const QString probe = joinPath(folder, QStringLiteral("probe"));
  writeSynced(probe, QByteArrayLiteral("probe"));
  removeFile(probe);
}

// Logs and words the causes a user can act on: no right to write, a read-only mount, a full disk.
// Anything else gives none, and swap() then uses its general line.
std::optional<UserLine> Updater::folderOrDisk(const std::exception_ptr& failure, const QString& step) {
  const auto code = osCodeOf(failure);
  if (code && (*code == EACCES || *code == EPERM || *code == EROFS)) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("folder not writable: %1 (error %2)").arg(installDir_).arg(*code);
    return UserLine::fixed(TextKey::updateOwnFolderLine);
  }
  if (code && *code == ENOSPC) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("disk full at ") + step;
    return UserLine::fixed(TextKey::updateDiskFullLine);
  }
  return std::nullopt;
}

// Arguments are taken by value because the coroutine suspends, and references to a caller's
// temporaries could be gone when it resumes. An empty name means the file is called after the
// version.
QCoro::Task<QString> Updater::download(AppManifest manifest, QString folder, ProgressFn progress, QString name) {
  makeFolders(folder);
  const QString target = joinPath(folder, name.isEmpty() ? manifest.version + QStringLiteral(".zip") : name);
  // Plain http only from this machine; the package is bound to the manifest by size and hash,
  // so redirects are followed, but never from https down to http.
  const bool plainLocal = manifest.url.scheme() == QLatin1String("http") && isLoopbackServer(manifest.url);
  if (manifest.url.scheme() != QLatin1String("https") && !plainLocal)
    throw updateFailure(TextKey::updateDownloadFailedLine);
  QNetworkRequest request(manifest.url);
  // A loopback server may redirect within its own origin; an https download may change host as
  // long as it stays https.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, plainLocal
                                                                     ? QNetworkRequest::SameOriginRedirectPolicy
                                                                     : QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = client_.get(request);
  // deleteLater rather than delete, since the coroutine may resume from inside one of the reply's
  // own signals.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
  QPointer<QNetworkReply> guard(reply);

  // Shared by this frame, the timer and the callbacks; the shared_ptr keeps it alive for a
  // callback that runs late.
  struct State {
    bool timedOut = false;
    bool headSeen = false;
    bool damaged = false;
    int status = 0;
    std::int64_t count = 0;
    std::optional<int> writeError;
    bool over = false;  // the reply has finished: nothing more is read by the callbacks
    base::TimerId timer = 0;
  };
  auto st = std::make_shared<State>();
  base::Timers& timers = timers_;
  // Ends a stalled transfer. onData restarts the timer, so the limit is 30 s of silence, not 30 s
  // for the whole package.
  auto expire = [guard, st] {
    st->timedOut = true;
    if (guard)
      guard->abort();
  };
  st->timer = timers.start(kDownloadWaitMs, expire);
  const std::int64_t size = manifest.size;
  const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int openError = errno;
  if (fd < 0) {
    reply->abort();
    timers.cancel(st->timer);
    throw FileFailure("open", openError, std::string("open: ") + std::strerror(openError));
  }
  // The file is written and hashed on a worker; this loop only moves chunks. The reply buffers at
  // most kReadBufferBytes and the worker at most its queue, so a fast body cannot fill the memory,
  // and the event loop never runs a long write or hash.
  reply->setReadBufferSize(kReadBufferBytes);
  // Callbacks may still be queued when the download is over: they reach a function that then does
  // nothing, never a writer or frame that is gone.
  auto onData = std::make_shared<std::function<void()>>();
  // The writer needs a callback whose body needs the writer, so an empty function is handed over
  // first and filled in below.
  auto writer = std::make_unique<DownloadWriter>(fd, reply, [onData] { (*onData)(); });
  *onData = [guard, st, &timers, expire, size, progress, w = writer.get()] {
    if (!guard || st->over || st->damaged || st->writeError)
      return;
    timers.cancel(st->timer);
    st->timer = timers.start(kDownloadWaitMs, expire);
    st->headSeen = true;
    st->status = guard->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (st->status != 200) {
      // A refusal is known at its head: its page is not read, however long it is. A redirect
      // being followed is left to the reply.
      if (st->status >= 300 && st->status <= 399)
        guard->readAll();
      else
        guard->abort();
      return;
    }
    if (w->failed()) {
      // Holds the place until finish() returns; the writer's own error then replaces it, if there
      // is one.
      st->writeError = EIO;
      guard->abort();
      return;
    }
    while (guard->bytesAvailable() > 0 && w->hasRoom()) {
      QByteArray chunk = guard->read(kChunkBytes);
      st->count += chunk.size();
      // Too many bytes can't become the right package: with a size of 1000, a count of 1001 aborts
      // without waiting for the hash.
      if (st->count > size) {
        st->damaged = true;
        guard->abort();
        return;
      }
      w->push(std::move(chunk));
      if (size >= 1 && progress)
        progress(std::clamp(static_cast<double>(st->count) / static_cast<double>(size), 0.0, 1.0));
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [onData] { (*onData)(); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [onData] { (*onData)(); });
  co_await qCoro(reply).waitForFinished();
  // What the reply still holds after its end: at most its read buffer, so it goes over at once.
  while (guard && !st->damaged && !st->writeError && !st->timedOut && st->status == 200 &&
         reply->bytesAvailable() > 0) {
    QByteArray chunk = reply->read(kChunkBytes);
    st->count += chunk.size();
    if (st->count > size) {
      st->damaged = true;
      break;
    }
    writer->push(std::move(chunk));
  }
  // Picks up the status if no signal delivered it. This must come before over is set, which would
  // make the call return at once, and before the cancel, because the call can start a new timer.
  if (guard && !st->damaged && !st->writeError && !st->timedOut)
    (*onData)();
  st->over = true;
  timers.cancel(st->timer);
  // The writer is finished before it is destroyed and the descriptor closed, because it still
  // writes to fd until then.
  auto finishing = writer->finish();
  const WriteOutcome written = co_await finishing;
  writer.reset();
  ::close(fd);
  if (written.error)
    st->writeError = written.error;

  auto discard = [&] { removeFile(target); };
  // Checked first, because the timer's abort() would otherwise be reported as a network error.
  if (st->timedOut) {
    discard();
    throw updateFailure(TextKey::updateStoppedLine);
  }
  if (!st->headSeen)
    st->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (st->status == 0 && !st->damaged && !st->writeError) {
    discard();
    std::rethrow_exception(networkFailure(reply->error(), reply->errorString()));
  }
  if (st->status != 200) {
    discard();
    qCWarning(lcUpdate).noquote() << QStringLiteral("download refused: ") + QString::number(st->status);
    throw updateFailure(TextKey::updateDownloadFailedLine);
  }
  if (st->damaged) {
    discard();
    throw updateFailure(TextKey::updateDamagedLine);
  }
  // Comes before the reply's own error, because a failed write aborts the reply, which then looks
  // like a cancelled transfer.
  if (st->writeError) {
    discard();
    if (*st->writeError == ENOSPC)
      qCWarning(lcUpdate, "disk full at download");
    throw FileFailure("write", *st->writeError, std::string("write: ") + std::strerror(*st->writeError));
  }
  if (reply->error() != QNetworkReply::NoError) {
    discard();
    std::rethrow_exception(networkFailure(reply->error(), reply->errorString()));
  }
  // Both must hold, and the hash is compared as text, so letter case counts. The final 1.0 is
  // needed because the drain loop reports no progress.
  if (st->count == size && QString::fromLatin1(written.sha256) == manifest.sha256) {
    if (progress)
      progress(1.0);
    co_return target;
  }
  qCWarning(lcUpdate).noquote() << QStringLiteral("download damaged: %1 of %2 bytes").arg(st->count).arg(size);
  removeFile(target);
  throw updateFailure(TextKey::updateDamagedLine);
}

QCoro::Task<QString> Updater::unpack(QString zipPath, QString folder) {
  // completeBaseName cuts just the last suffix: 1.4.2.zip unpacks into 1.4.2, where baseName would
  // give 1.
  const QString target = joinPath(folder, QFileInfo(zipPath).completeBaseName());
  // The worker gets the two paths by value and hands back a plain result.
  QFuture<UnpackResult> running = QtConcurrent::run([zipPath, target] { return unpackInto(zipPath, target); });
  const UnpackResult result = co_await running;
  switch (result.outcome) {
    case UnpackOutcome::ok:
      co_return target;
    case UnpackOutcome::unsafe:
      throw updateFailure(TextKey::updateUnsafeLine);
    case UnpackOutcome::failed:
      qCWarning(lcUpdate).noquote() << QStringLiteral("unpack failed: ") + result.failureType;
      break;
    case UnpackOutcome::damaged:
      break;
  }
  throw updateFailure(TextKey::updateDamagedLine);
}

// Tries a busy file up to four times with three pauses, 600 ms in all at the default 200 ms,
// blocking its thread. Other failures are thrown at once.
void Updater::renameRetry(const QString& from, const QString& to) {
  for (int attempt = 1;; ++attempt) {
    try {
      ops_.rename(from, to);
      return;
    } catch (const FileFailure& e) {
      if (!isBusy(e.osError) || attempt == 4)
        throw;
      ops_.sleepMs(ops_.renamePauseMs);
    }
  }
}

// Each replaced file stays beside the new one as .old. A staged tree without the program file is
// refused before anything is touched; a later failure undoes the moves and leaves as
// UpdateException.
void Updater::swap(const QString& stagedFolder, const QString& fromVersion, const QString& toVersion) {
  if (!QFileInfo(joinPath(stagedFolder, programName_)).isFile())
    throw updateFailure(TextKey::updateNotTovrinLine);
  const QString file = journalFile(installDir_);
  std::vector<std::function<void()>> undo;
  QString underWay = QStringLiteral("(listing)");
  try {
    QStringList rels;
    QDirIterator it(stagedFolder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      it.next();
      const QString rel = QDir(stagedFolder).relativeFilePath(it.filePath());
      const QString installed = joinPath(installDir_, rel);
      bool same = false;
      // Identical files are left out of the swap. Comparing sizes first saves hashing, and a file
      // that can't be read counts as different and is replaced.
      try {
        same = QFileInfo(installed).isFile() && QFileInfo(installed).size() == it.fileInfo().size() &&
               sha256OfFile(installed) == sha256OfFile(it.filePath());
      } catch (const FileFailure&) {
      }
      if (!same)
        rels << rel;
    }
    rels.sort();
    SwapJournal journal;
    journal.staged = QDir(installDir_).relativeFilePath(stagedFolder);
    // Whether an old file exists is settled before any move; rollBack() uses it to choose between
    // restoring and taking away.
    for (const QString& rel : rels)
      journal.files.push_back({rel, existsAt(joinPath(installDir_, rel)), false});
    journal.version = toVersion;
    journal.from = fromVersion;
    journal.phase = kPhaseWatching;
    // Must be saved before the first move: if the process dies midway, this is what tells a
    // rollback which files are concerned.
    journal.save(file, ops_.rename);
    for (SwapEntry& entry : journal.files) {
      underWay = entry.rel;
      const QString target = joinPath(installDir_, entry.rel);
      const QString old = target + QStringLiteral(".old");
      const QString staged = joinPath(stagedFolder, entry.rel);
      if (entry.old) {
        keepAside(target, old, [this](const QString& a, const QString& b) { renameRetry(a, b); });
        undo.push_back([this, old, target] { putBack(old, target, ops_.rename); });
      }
      QStringList created;
      // Collects the missing parents, outermost first. If a/b/c.txt is new and neither folder
      // exists, this gives a, then a/b; the undo list runs backwards, so a/b is removed before a.
      for (QString at = QFileInfo(target).path(); !existsAt(at); at = QFileInfo(at).path()) {
        created.prepend(at);
        if (QFileInfo(at).path() == at)
          break;
      }
      makeFolders(QFileInfo(target).path());
      for (const QString& folder : created)
        undo.push_back([folder] {
          if (!removeEmptyFolder(folder) && errno != ENOTEMPTY && errno != EEXIST)
            throw FileFailure("rmdir", errno, std::string("rmdir: ") + std::strerror(errno));
        });
      renameRetry(staged, target);
      undo.push_back([this, target, staged] { ops_.rename(target, staged); });
      entry.moved = true;
      journal.save(file, ops_.rename);
    }
    journal.done = true;
    journal.save(file, ops_.rename);
    qCInfo(lcUpdate).noquote() << QStringLiteral("swap done: %1 files, .old kept").arg(journal.files.size());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    qCWarning(lcUpdate).noquote() << QStringLiteral("swap failed at ") + underWay + QStringLiteral(" (") +
                                         failureLabel(failure) + QStringLiteral("); rolling back");
    const std::optional<UserLine> line = folderOrDisk(failure, QStringLiteral("swap"));
    bool clean = true;
    // Newest first, because the new file must leave the path before the .old returns to it. A
    // failing step is logged and the rest still run.
    for (auto step = undo.rbegin(); step != undo.rend(); ++step) {
      try {
        (*step)();
      } catch (...) {
        clean = false;
        qCWarning(lcUpdate).noquote() << QStringLiteral("rollback step failed: ") +
                                             updateTypeOf(std::current_exception());
      }
    }
    // After an incomplete rollback the journal stays, as the record of what the swap set out to
    // do.
    if (clean) {
      try {
        removeFile(file);
      } catch (const std::exception&) {
      }
    }
    throw UpdateException(line.value_or(UserLine::fixed(TextKey::updateReplaceFailedLine)));
  }
}

// The deadline is set before the program starts, so its start-up time counts against it. A start
// that throws leaves child null, which run() answers with a rollback.
WatchResult Updater::watch(const QString& version) {
  const std::int64_t deadline = armDeadline(installDir_, ops_, options_.watchMs);
  const QStringList environment = withUpdatedFrom(environment_, std::nullopt);
  std::shared_ptr<ChildProcess> child;
  try {
    child = ops_.startDetachedPid(joinPath(installDir_, programName_), installDir_, environment);
  } catch (const std::exception&) {
  }
  UpdateWatch watch(environment_, installDir_, version, child, deadline, programName_, ownPid_, ops_);
  return watch.run();
}

QCoro::Task<void> Updater::handOverTo(QString version) {
  qCInfo(lcUpdate).noquote() << QStringLiteral("handing over to ") + version +
                                    QStringLiteral(", watching %1 s").arg(options_.watchMs / 1000);
  // Captures this, so the updater must live until the hand-over has run the function; version is
  // copied.
  std::function<WatchResult()> watchFn = [this, version] { return watch(version); };
  co_await options_.handOver(std::move(watchFn));
}

// Passes its own pid to the new program, then quits if a quit function is set. If the start
// throws, quit is not reached.
QCoro::Task<void> Updater::restart() {
  try {
    ops_.startDetached(joinPath(installDir_, programName_), installDir_, withUpdatedFrom(environment_, ownPid_));
  } catch (const std::exception& e) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("new exe did not start: ") + errorDetailCore(e);
    throw updateFailure(TextKey::updateStartFailedLine);
  }
  if (options_.quit)
    co_await options_.quit();
}

}  // namespace tovrin::app
