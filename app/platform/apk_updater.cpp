/*
 * Fetches an update package into a folder and passes its path to an install step, then reports the
 * outcome by returning or throwing. Both the download and the install step are functions given at
 * construction; systemApkInstall fits the second once a channel call is bound to it. An exception
 * in the install step counts as a failed answer, while one from the download goes straight to the
 * caller.
 */
#include "app/platform/apk_updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/update/update_exception.h"
#include "app/update/update_log.h"

namespace tovrin::app {

// The failed case leaves the switch, so the last return also covers a value outside the enum.
const char* apkInstallName(ApkInstall answer) {
  switch (answer) {
    case ApkInstall::started:
      return "started";
    case ApkInstall::allowFirst:
      return "allowFirst";
    case ApkInstall::failed:
      break;
  }
  return "failed";
}

QCoro::Task<ApkInstall> systemApkInstall(AppChannelCall call, QString packagePath) {
  QVariant value;
  try {
    // Both the call and the wait sit in the try, so a throw from either ends as failed.
    auto asking = call(QStringLiteral("installApk"), packagePath);
    value = co_await std::move(asking);
  } catch (...) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("apk install not started: ") +
                                         updateTypeOf(std::current_exception());
    co_return ApkInstall::failed;
  }
  // A reply that is not a string matches neither word below and ends as failed.
  const QString text = value.typeId() == QMetaType::QString ? value.toString() : QString();
  if (text == QLatin1String("started")) {
    co_return ApkInstall::started;
  }
  if (text == QLatin1String("allow")) {
    co_return ApkInstall::allowFirst;
  }
  co_return ApkInstall::failed;
}

ApkUpdater::ApkUpdater(QString folder, DownloadFn download, InstallFn install)
    : folder_(std::move(folder)), download_(std::move(download)), install_(std::move(install)) {}

QString ApkUpdater::defaultFolder() {
  return QDir::tempPath() + QStringLiteral("/update");
}

void ApkUpdater::cleanup() {
  try {
    const QDir dir(folder_);
    if (!dir.exists()) {
      return;
    }
    // Only *.apk files are listed, hidden and system ones included; anything else in the folder
    // stays.
    const auto files = dir.entryInfoList({QStringLiteral("*.apk")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : files) {
      QFile f(file.absoluteFilePath());
      if (!f.remove()) {
        qCDebug(lcUpdate).noquote() << QStringLiteral("apk not deleted: FileFailure");
      }
    }
  } catch (...) {
    qCDebug(lcUpdate).noquote() << QStringLiteral("apk cleanup: ") + updateTypeOf(std::current_exception());
  }
}

QCoro::Task<void> ApkUpdater::install(AppManifest manifest, ProgressFn progress) {
  // Copied first because the manifest is moved into the download below, and the log line still
  // needs the version. Version 1.4.0 gives the name tovrin-1.4.0.apk.
  const QString version = manifest.version;
  QDir().mkpath(folder_);
  const QString name = QStringLiteral("tovrin-") + version + QStringLiteral(".apk");
  auto downloading = download_(std::move(manifest), folder_, std::move(progress), name);
  const QString path = co_await std::move(downloading);
  ApkInstall answer = ApkInstall::failed;
  try {
    auto asking = install_(path);
    answer = co_await std::move(asking);
  } catch (...) {
    qCWarning(lcUpdate).noquote() << QStringLiteral("apk install not started: ") +
                                         updateTypeOf(std::current_exception());
    // Kept as an answer instead of rethrown, so the file removal and the log line below still run.
    answer = ApkInstall::failed;
  }
  QFile::remove(path);
  qCInfo(lcUpdate).noquote() << QStringLiteral("apk ") + version + QStringLiteral(": ") +
                                    QString::fromLatin1(apkInstallName(answer));
  if (answer == ApkInstall::allowFirst) {
    throw updateFailure(TextKey::apkAllowInstallLine);
  }
  if (answer == ApkInstall::failed) {
    throw updateFailure(TextKey::apkInstallFailedLine);
  }
}

}  // namespace tovrin::app
