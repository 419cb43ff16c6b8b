#pragma once

#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/update/manifest.h"
#include "app/update/update_exception.h"
#include "app/update/update_ops.h"
#include "app/update/watch.h"
#include "base/clock.h"

namespace tovrin::app {

/// The window's hand-over: it shuts the window and the session down, then runs the watch function
/// and ends the process when it returns.
using HandOverFn = std::function<QCoro::Task<void>(std::function<WatchResult()> watch)>;
/// The window's quit.
using QuitFn = std::function<QCoro::Task<void>()>;
using ProgressFn = std::function<void(double)>;

/// The outcome of the unpacking worker; plain values only cross back to the event loop.
enum class UnpackOutcome { ok, damaged, unsafe, failed };
struct UnpackResult {
  UnpackOutcome outcome = UnpackOutcome::ok;
  QString failureType;  // failed only
};

/// What one package may unpack to; a package past either bound is refused as unsafe.
struct UnpackLimits {
  std::uint64_t maxBytes = std::uint64_t(4) << 30;
  std::uint64_t maxEntries = 10000;
};

/// Unpacks a package into `target`, checking every entry before anything is written. Entries
/// are streamed to disk, so memory does not grow with their size.
UnpackResult unpackInto(const QString& zipPath, const QString& target, const UnpackLimits& limits = {});

/// Installs an offered version into the folder of the running program: probe, download, unpack,
/// journaled swap, then the hand-over (or a plain restart without a window).
class Updater {
 public:
  static constexpr std::int64_t kDownloadWaitMs = 30000;
  /// What the package reply may buffer, and how much the event loop moves per read.
  static constexpr qint64 kReadBufferBytes = 1 << 20;
  static constexpr qint64 kChunkBytes = 256 * 1024;

  struct Options {
    QString currentVersion = kCurrentVersion;
    HandOverFn handOver;
    QuitFn quit;
    /// The confirmation window the watcher gives the new version.
    std::int64_t watchMs = kWatchMs;
  };

  Updater(QNetworkAccessManager& client, base::Timers& timers, QString installDir, QString programName, Options options,
          UpdateOps ops = realUpdateOps());

  QCoro::Task<void> install(AppManifest manifest, ProgressFn progress);
  /// Downloads the package into `folder`; gives the file. Leaves no partial file on failure.
  QCoro::Task<QString> download(AppManifest manifest, QString folder, ProgressFn progress, QString name = {});
  /// Unpacks on a worker into `folder`/<zip name without extension>; gives that folder.
  QCoro::Task<QString> unpack(QString zipPath, QString folder);
  /// Moves the staged tree into place, journaled; undoes its own moves on failure.
  void swap(const QString& stagedFolder, const QString& fromVersion, const QString& toVersion);
  /// Starts the installed program and quits.
  QCoro::Task<void> restart();
  /// The watch function of the hand-over: arms the deadline, starts the new program, watches it.
  WatchResult watch(const QString& version);

  const QString& installDir() const { return installDir_; }
  const QString& programName() const { return programName_; }
  std::int64_t ownPid() const { return ownPid_; }
  const QStringList& environment() const { return environment_; }
  const UpdateOps& ops() const { return ops_; }
  bool swapped() const { return swapped_; }

 private:
  void writeProbe(const QString& folder);
  std::optional<UserLine> folderOrDisk(const std::exception_ptr& failure, const QString& step);
  void renameRetry(const QString& from, const QString& to);
  QCoro::Task<void> handOverTo(QString version);

  QNetworkAccessManager& client_;
  base::Timers& timers_;
  QString installDir_;
  QString programName_;
  Options options_;
  UpdateOps ops_;
  QStringList environment_;
  std::int64_t ownPid_;
  bool swapped_ = false;
};

}  // namespace tovrin::app
