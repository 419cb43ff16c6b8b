/*
 * Exercises an ApkUpdater from download to installer and checks that no package is left behind.
 * ApkRun supplies the two coroutines the updater is built from: a download that writes a small
 * file, and an install that notes the path and forwards it to systemApkInstall with a scripted
 * channel answer. failureOf turns the exception of a failed install into a value, so success and
 * failure can be compared in the same way.
 */
#include "app/platform/apk_updater.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>
#include <stdexcept>

#include "app/tests/platform/gui_app.h"
#include "app/update/update_exception.h"

namespace tovrin::app {
namespace {

// ASSERT_TRUE returns from this helper only: a failed open marks the test as failed, but the
// caller runs on.
void touch(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("pkg");
}

// The coroutines made by updater() keep a pointer to this object, so it must stay in place and
// outlive the updater.
struct ApkRun {
  QTemporaryDir dir;
  // Read from dir, so it has to be declared after it. The path is only named here, the folder is
  // not created.
  QString folder = dir.path() + QStringLiteral("/update");
  int downloads = 0;
  QStringList installed;
  bool installedFileExisted = false;

  ApkUpdater updater(AppChannelCall call) {
    // Nothing here creates the folder, and the open would fail without it. The later check of
    // installedFileExisted therefore also shows that the updater made the folder before it called
    // the download.
    auto download = [this](AppManifest m, QString folder, ProgressFn, QString name) -> QCoro::Task<QString> {
      ++downloads;
      const QString path = folder + QLatin1Char('/') + name;
      QFile f(path);
      f.open(QIODevice::WriteOnly);
      f.write(m.version.toUtf8());
      co_return path;
    };
    auto install = [this, call](QString path) -> QCoro::Task<ApkInstall> {
      installed << path;
      // Looked up before the channel is asked, because the package is expected to be gone once the
      // install has ended.
      installedFileExisted = QFile::exists(path);
      auto asking = systemApkInstall(call, path);
      co_return co_await std::move(asking);
    };
    return ApkUpdater(folder, download, install);
  }
};

/// The line an install failed with, none when it completed. (A task that throws through waitFor
/// never ends its loop, so the failure is caught inside a coroutine.)
QCoro::Task<std::optional<UserLine>> failureOf(QCoro::Task<void> task) {
  try {
    // Only an UpdateException becomes a value, so a runtime_error from a fake channel must have
    // been translated before it gets here.
    co_await std::move(task);
  } catch (const UpdateException& e) {
    co_return e.line();
  }
  co_return std::nullopt;
}

AppChannelCall answering(QVariant answer) {
  return [answer](QString method, QVariant) -> QCoro::Task<QVariant> {
    if (method != QLatin1String("installApk")) {
      throw std::runtime_error("unexpected method");
    }
    co_return answer;
  };
}

TEST(ApkUpdater, CleanupDeletesOnlyLeftoverPackages) {
  test::ensureGuiApp();
  ApkRun run;
  ASSERT_TRUE(QDir().mkpath(run.folder));
  touch(run.folder + QStringLiteral("/tovrin-0.204.0.apk"));
  touch(run.folder + QStringLiteral("/tovrin-0.203.0.apk"));
  touch(run.folder + QStringLiteral("/notes.txt"));
  auto updater = run.updater(answering(QStringLiteral("started")));
  updater.cleanup();
  EXPECT_EQ(QDir(run.folder).entryList(QDir::Files), QStringList{QStringLiteral("notes.txt")});
}

TEST(ApkUpdater, CleanupWithoutTheFolderDoesNothing) {
  test::ensureGuiApp();
  ApkRun run;
  auto updater = run.updater(answering(QStringLiteral("started")));
  updater.cleanup();
  EXPECT_FALSE(QDir(run.folder).exists());
}

TEST(ApkUpdater, EachAnswerEndsTheInstallAndLeavesNoPackage) {
  test::ensureGuiApp();
  struct Case {
    const char* name;
    AppChannelCall call;
    std::optional<UserLine> line;  // none: the install completed
  };
  const AppChannelCall failing = [](QString, QVariant) -> QCoro::Task<QVariant> {
    throw std::runtime_error("host gone");
    // Not reached, but a co_return makes this lambda a coroutine. Without one the throw would
    // happen at the call itself and not when the task is awaited.
    co_return QVariant();
  };
  const Case cases[] = {
      {"started", answering(QStringLiteral("started")), std::nullopt},
      {"allow", answering(QStringLiteral("allow")), UserLine::fixed(TextKey::apkAllowInstallLine)},
      {"other text", answering(QStringLiteral("later")), UserLine::fixed(TextKey::apkInstallFailedLine)},
      {"not a text", answering(QVariant(1)), UserLine::fixed(TextKey::apkInstallFailedLine)},
      {"failed call", failing, UserLine::fixed(TextKey::apkInstallFailedLine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApkRun run;
    auto updater = run.updater(c.call);
    AppManifest manifest;
    manifest.version = QStringLiteral("0.206.0");
    EXPECT_EQ(QCoro::waitFor(failureOf(updater.install(manifest, [](double) {}))), c.line);
    ASSERT_EQ(run.installed.size(), 1);
    EXPECT_TRUE(run.installed[0].endsWith(QStringLiteral("/update/tovrin-0.206.0.apk")));
    EXPECT_TRUE(run.installedFileExisted);
    EXPECT_TRUE(QDir(run.folder).entryList(QDir::Files).isEmpty());
  }
}

TEST(ApkUpdater, TryAgainAfterAllowDownloadsAgain) {
  test::ensureGuiApp();
  ApkRun run;
  int calls = 0;
  auto updater = run.updater([&calls](QString, QVariant) -> QCoro::Task<QVariant> {
    // The first call is answered with "allow" and later ones with "started". Two downloads in the
    // end show that the package of the refused attempt was not kept for the second.
    co_return ++calls == 1 ? QStringLiteral("allow") : QStringLiteral("started");
  });
  AppManifest manifest;
  manifest.version = QStringLiteral("0.206.0");
  EXPECT_EQ(QCoro::waitFor(failureOf(updater.install(manifest, [](double) {}))),
            UserLine::fixed(TextKey::apkAllowInstallLine));
  EXPECT_EQ(QCoro::waitFor(failureOf(updater.install(manifest, [](double) {}))), std::nullopt);
  EXPECT_EQ(run.downloads, 2);
}

}  // namespace
}  // namespace tovrin::app
