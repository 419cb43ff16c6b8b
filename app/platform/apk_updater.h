#pragma once

#include <QString>

#include <QCoro/QCoroTask>
#include <functional>

#include <QVariant>
#include "app/update/manifest.h"
#include "app/update/updater.h"

namespace tovrin::app {

/// The phone installer's answer.
enum class ApkInstall { started, allowFirst, failed };
const char* apkInstallName(ApkInstall answer);

/// One call on the host's "tovrin/app" channel: its answer, or an exception when the call failed.
using AppChannelCall = std::function<QCoro::Task<QVariant>(QString method, QVariant argument)>;

/// Asks the host to hand a package to the system installer ("installApk").
QCoro::Task<ApkInstall> systemApkInstall(AppChannelCall call, QString packagePath);

/// Updates a phone build through the system's package installer instead of a file swap. Built only
/// where the platform says so; the desktop never makes one.
class ApkUpdater {
 public:
  using DownloadFn = std::function<QCoro::Task<QString>(AppManifest, QString folder, ProgressFn, QString name)>;
  using InstallFn = std::function<QCoro::Task<ApkInstall>(QString packagePath)>;

  /// `folder` is the temporary folder's "update"; `download` has the size and digest checks of the
  /// desktop update and leaves no partial file.
  ApkUpdater(QString folder, DownloadFn download, InstallFn install);

  static QString defaultFolder();
  const QString& folder() const { return folder_; }

  /// Deletes packages an earlier run left behind. Never fails.
  void cleanup();
  /// Downloads and hands the package over; throws UpdateException with the line to show.
  QCoro::Task<void> install(AppManifest manifest, ProgressFn progress);

 private:
  QString folder_;
  DownloadFn download_;
  InstallFn install_;
};

}  // namespace tovrin::app
