/*
 * Keeps the settings in settings.json, replacing the file by a rename so that a reader meets the
 * old contents or the new. Saving only notes the latest value; drain gives the runner one write at
 * a time, completes those who waited for it and then looks for newer work. The default runner
 * writes on a pool thread and queues the result back to the store's thread, where save must also
 * be called, since the pending state has no lock. Loading imports from an old config when there is
 * no file, and sets a broken one aside.
 */
#include "app/settings/settings_store.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/diag/logger.h"
#include "app/settings/json_read.h"
#include "base/named_thread.h"
#include "base/utf8.h"

namespace tovrin::app {

namespace {

const Logger kLog("app");

// Takes the error number as a value because later calls may change errno. The text reads like
// "open a.tmp: No such file or directory (os 2)".
base::Error osError(const char* what, const QString& path, int err) {
  return base::make_error("file", std::string(what) + " " + path.toStdString() + ": " + std::strerror(err) + " (os " +
                                      std::to_string(err) + ")");
}

// A rename changes the folder, not the file, so syncing the file alone does not put the new name
// on disk.
base::Result<void> syncFolder(const QByteArray& folder) {
  int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return osError("open folder", QString::fromUtf8(folder), errno);
  }
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return osError("sync folder", QString::fromUtf8(folder), err);
  }
  return {};
}

// The two failures part ways in load: missing leads to an import, unreadable to setting the file
// aside.
enum class ReadFailure { none, missing, unreadable };

/// The file's bytes as UTF-8 text, or why not.
std::pair<ReadFailure, std::string> readText(const QString& path) {
  QFile f(path);
  if (!f.exists()) {
    return {ReadFailure::missing, {}};
  }
  if (!f.open(QIODevice::ReadOnly)) {
    return {ReadFailure::unreadable, f.errorString().toStdString()};
  }
  QByteArray bytes = f.readAll();
  // readAll has no failure result of its own, so a short read shows only here.
  if (f.error() != QFileDevice::NoError) {
    return {ReadFailure::unreadable, f.errorString().toStdString()};
  }
  std::string text = bytes.toStdString();
  if (!base::is_valid_utf8(text)) {
    return {ReadFailure::unreadable, "not UTF-8 text"};
  }
  return {ReadFailure::none, std::move(text)};
}

// The false turns exceptions off, so bad text comes back as a discarded value. Valid JSON that is
// not an object, such as [], is refused too.
std::optional<Json> parseObject(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::nullopt;
  }
  return j;
}

/// Keeps a broken settings file beside the new one as "<file>.bad", replacing an older one.
base::Result<void> keepBad(const QString& path) {
  const QString bad = path + QStringLiteral(".bad");
  QFile::remove(bad);
  if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(bad).constData()) != 0) {
    return osError("rename", path, errno);
  }
  return {};
}

}  // namespace

// The temporary file lies beside the target because a rename cannot cross file systems. Failures
// up to the rename leave the old file as it was; an error from the final folder sync comes when
// the new file is already in place. The temporary name is fixed, so writes to one target must not
// overlap.
base::Result<void> writeFileAtomically(const QString& directory, const QString& fileName, const QByteArray& bytes) {
  if (!QDir().mkpath(directory)) {
    return base::make_error("file", "cannot create folder " + directory.toStdString());
  }
  const QByteArray dir = QFile::encodeName(directory);
  const QByteArray target = QFile::encodeName(directory + QLatin1Char('/') + fileName);
  const QByteArray tmp = target + ".tmp";
  int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return osError("open", QString::fromUtf8(tmp), errno);
  }
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    // A write may take only part of the data: with 10 bytes left and 4 written, the loop goes on
    // with 6.
    ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO is reported instead.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.constData());
      return osError("write", QString::fromUtf8(tmp), err);
    }
    p += n;
    left -= n;
  }
  // The data must be on disk before the rename makes it the file; otherwise a power cut can
  // leave a renamed but empty file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.constData());
    return osError("sync", QString::fromUtf8(tmp), err);
  }
  // close can report a late write error, so it is checked before the rename.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.constData());
    return osError("close", QString::fromUtf8(tmp), err);
  }
  if (::rename(tmp.constData(), target.constData()) != 0) {
    int err = errno;
    ::unlink(tmp.constData());
    return osError("rename", QString::fromUtf8(tmp), err);
  }
  return syncFolder(dir);
}

// Invalid UTF-8 in a string is replaced; the default handler would throw.
QByteArray settingsFileText(const AppSettings& settings) {
  return QByteArray::fromStdString(settings.toJson().dump(2, ' ', false, Json::error_handler_t::replace));
}

/// The store as a worker sees it: none once the store is being destroyed.
struct SettingsStore::Owner {
  // Held while the worker checks store and posts to it, so the destructor cannot finish in
  // between.
  std::mutex mutex;
  SettingsStore* store = nullptr;
};

SettingsStore::SettingsStore(QString directory, QString oldConfigFile, QObject* parent)
    : SettingsStore(std::move(directory), std::move(oldConfigFile), Runner{}, parent) {
  owner_ = std::make_shared<Owner>();
  owner_->store = this;
  pool_ = std::make_unique<QThreadPool>();
  pool_->setMaxThreadCount(1);
  runner_ = [this](std::function<base::Result<void>()> job, std::function<void(base::Result<void>)> done) {
    pool_->start([owner = owner_, job = std::move(job), done = std::move(done)]() mutable {
      base::Result<void> r = job();
      // Queued to the store's thread; dropped if the store is gone by then.
      std::lock_guard lock(owner->mutex);
      if (owner->store != nullptr) {
        QMetaObject::invokeMethod(
            owner->store, [done = std::move(done), r]() { done(r); }, Qt::QueuedConnection);
      }
    });
  };
}

// With a runner passed in there is no pool and no Owner. The runner must call done for each job,
// or draining_ stays true and later saves are never written.
SettingsStore::SettingsStore(QString directory, QString oldConfigFile, Runner runner, QObject* parent)
    : QObject(parent),
      directory_(std::move(directory)),
      oldConfigFile_(std::move(oldConfigFile)),
      runner_(std::move(runner)) {}

SettingsStore::~SettingsStore() {
  if (!pool_) {
    return;
  }
  {
    // Released before the wait below, because the worker needs this mutex to finish its job.
    std::lock_guard lock(owner_->mutex);
    owner_->store = nullptr;
  }
  if (!pool_->waitForDone(int(stopWait_.count()))) {
    // A write stuck in the file system must not hold up the quit; the pool is freed once it ends.
    kLog.warning(QStringLiteral("settings write still running at exit: not waited for"));
    // Moving the pool out matters: the destructor of QThreadPool waits for its threads and would
    // block here.
    base::spawn_detached("settings-stop",
                         [pool = std::shared_ptr<QThreadPool>(std::move(pool_))] { pool->waitForDone(); });
  }
}

QString SettingsStore::file() const {
  return directory_ + QStringLiteral("/settings.json");
}

// The latest value wins. If B and C arrive while A is being written, only C is written next, and
// the waiters of both get its result. The settings must not be null, since drain takes null as
// nothing to do.
SaveFuture SettingsStore::save(SettingsPtr settings) {
  pending_ = std::move(settings);
  SaveFuture::Completion done;
  waiters_.push_back(done);
  if (!draining_) {
    drain();
  }
  return SaveFuture(done);
}

void SettingsStore::drain() {
  if (!pending_) {
    draining_ = false;
    return;
  }
  draining_ = true;
  SettingsPtr value = std::move(pending_);
  pending_.reset();
  auto batch = std::move(waiters_);
  waiters_.clear();
  // Captures copies and not this, so the job can outlive the store.
  auto job = [dir = directory_, value]() -> base::Result<void> {
    return writeFileAtomically(dir, QStringLiteral("settings.json"), settingsFileText(*value));
  };
  runner_(std::move(job), [this, batch = std::move(batch)](base::Result<void> r) {
    // draining_ is still true here, so a save made by a waiter only sets pending_, and the drain
    // below picks it up.
    for (auto w : batch) {
      w.complete(r);
    }
    drain();
  });
}

std::optional<Json> SettingsStore::oldJson() const {
  if (oldConfigFile_.isEmpty()) {
    return std::nullopt;
  }
  auto [failure, text] = readText(oldConfigFile_);
  if (failure != ReadFailure::none) {
    return std::nullopt;
  }
  return parseObject(text);
}

SettingsPtr SettingsStore::importOld() const {
  auto old = oldJson();
  if (!old) {
    return AppSettings::defaults();
  }
  AppSettings::Changes c;
  if (auto server = json_read::text(json_read::member(*old, "server"))) {
    c.server = *server;
  }
  if (auto scale = json_read::number(json_read::member(*old, "ui_scale"))) {
    c.uiScale = snapScale(*scale);
  }
  return AppSettings::defaults()->copyWith(c);
}

// Only an explicit false is carried over. Setting activityDefaults to 1 marks the import as done,
// so load does not repeat it once that is saved.
SettingsPtr SettingsStore::activityImport(const SettingsPtr& settings) const {
  Json old = oldJson().value_or(Json::object());
  AppSettings::Changes c;
  if (json_read::boolean(json_read::member(old, "share_activity")) == false) {
    c.shareActivity = false;
  }
  if (json_read::boolean(json_read::member(old, "show_activity")) == false) {
    c.showActivity = false;
  }
  c.activityDefaults = 1;
  return settings->copyWith(c);
}

QCoro::Task<base::Result<SettingsLoad>> SettingsStore::load() {
  auto [failure, text] = readText(file());
  if (failure == ReadFailure::missing) {
    SettingsPtr first = activityImport(importOld())->withSoundDefaults();
    SaveFuture saving = save(first);
    base::Result<void> saved = co_await saving;
    // The imported values stay in use even when they could not be stored.
    co_return SettingsLoad{first, saved.ok() ? std::nullopt : std::optional<base::Error>(saved.error())};
  }
  std::optional<Json> object;
  if (failure == ReadFailure::none) {
    object = parseObject(text);
  }
  if (!object) {
    // Unreadable or not a JSON object: set aside before any save can write over it.
    if (auto kept = keepBad(file()); !kept.ok()) {
      co_return kept.error();
    }
    co_return SettingsLoad{AppSettings::defaults()->withSoundDefaults(), std::nullopt};
  }
  SettingsPtr read = AppSettings::fromJson(*object);
  SettingsPtr final = read->activityDefaults < 1 ? activityImport(read) : read;
  final = final->withSoundDefaults();
  // Compares pointers, not contents: the save is skipped only if withSoundDefaults handed back the
  // very object that was read.
  if (final == read) {
    co_return SettingsLoad{final, std::nullopt};
  }
  SaveFuture saving = save(final);
  base::Result<void> saved = co_await saving;
  if (!saved.ok()) {
    kLog.warning(QStringLiteral("settings defaults not saved: ") + QString::fromStdString(saved.error().code));
    co_return SettingsLoad{final, saved.error()};
  }
  co_return SettingsLoad{final, std::nullopt};
}

}  // namespace tovrin::app
