// Whole update cycles against tovrin-devserver, with the two stub builds installed in a temporary
// folder, and the fault-injection run: a crash or a failing rename at every rename of the swap
// and of the rollback, then one more start; each run must end with all of A or all of B.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>
#include <QRegularExpression>
#include <cstdio>

#include "app/tests/update/package_zip.h"
#include "tests/support/dev_server.h"

namespace {

using tovrin::app::testing::readTree;
using tovrin::app::testing::writeTree;
using tovrin::app::testing::ZipItem;
using tovrin::app::testing::zipTree;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

// Builds the shell script installed as the program: it passes on the folder it lies in, then exec
// puts the stub in the shell's place, so pid and exit code are the stub's own. The stub's path is
// written into the script here, between single quotes, and so must hold none itself.
QByteArray launcher(const char* stubVariable) {
  return "#!/bin/sh\nTOVRIN_STUB_INSTALL=\"$(dirname \"$0\")\" exec '" + qgetenv(stubVariable) + "'\n";
}

struct Cycle : ::testing::Test {
  QTemporaryDir root;
  QString app, updates;
  std::vector<ZipItem> treeA, treeB;
  std::unique_ptr<DevServer> server;

  void SetUp() override {
    ASSERT_FALSE(qgetenv("TOVRIN_STUB_A").isEmpty());
    app = root.filePath("app");
    updates = root.filePath("updates");
    // Both trees are listed in path order because readTree returns sorted items and the tests
    // compare whole vectors.
    treeA = {{"data/keep.txt", "same"}, {"data/libapp.so", "A-app"}, {"tovrin", launcher("TOVRIN_STUB_A"), 0100755}};
    // One file is equal in both versions, two differ, and one lies in a folder A does not have, so
    // a rollback also has to take something away before the tree equals A again.
    treeB = {{"data/keep.txt", "same"},
             {"data/libapp.so", "B-app"},
             {"data/plugins/new.txt", "B-new"},
             {"tovrin", launcher("TOVRIN_STUB_B"), 0100755}};
    writeTree(root.filePath("b"), treeB);
    QDir().mkpath(updates);
    const QString zip = updates + "/0.206.0.zip";
    ASSERT_TRUE(zipTree(root.filePath("b"), zip));
    QFile package(zip);
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    const QByteArray bytes = package.readAll();
    QFile manifest(updates + "/version.json");
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    // The package has to exist before its manifest, which carries the hash and the size of exactly
    // those bytes. The url is relative, so no port is needed here.
    manifest.write(R"({"version":"0.206.0","url":"0.206.0.zip","sha256":")" +
                   QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + R"(","size":)" +
                   QByteArray::number(bytes.size()) + R"(,"date":"2026-12-15","notes":["Faster."]})");
    manifest.close();
    server = std::make_unique<DevServer>(QStringList{"--updates", updates});
    ASSERT_TRUE(server->start()) << server->error().toStdString();
  }

  // Removing the whole folder also drops `.update` with any journal of the round before, and
  // without the old run.log the text checks see this round's lines alone.
  void freshInstall() {
    QDir(app).removeRecursively();
    writeTree(app, treeA);
    QFile::remove(root.filePath("run.log"));
  }

  // Runs the installed program and waits until it and everything it started have ended.
  void run(const QString& mode, bool update, const QString& fault = {}, int at = 0) {
    // A failed ASSERT in this function leaves run() but not the calling test, which goes on to its
    // own checks.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOVRIN_STUB_DIR", root.path());
    // For the child this variable holds the mode instead of the stub's path. The launchers still
    // work because SetUp wrote the path into them from the test's own environment, which stays
    // unchanged.
    env.insert("TOVRIN_STUB_B", mode);
    if (update)
      env.insert("TOVRIN_STUB_UPDATE", server->url().toString());
    if (!fault.isEmpty())
      env.insert(fault, QString::number(at));
    process.setProcessEnvironment(env);
    process.start(app + "/tovrin", {});
    ASSERT_TRUE(process.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 20000));
    // The first process may hand over and end before the programs it started do, so its exit is
    // not enough. The lock on this file is free once no process holds it any more; O_CREAT covers
    // a run that never made the file.
    const int lock = ::open(QFile::encodeName(root.filePath("alive.lock")).constData(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    // LOCK_NB lets each try return at once, which keeps the wait within its 20 s.
    const bool settled = spinUntil([&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }, 20000);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    // Checked after the close, since a failing ASSERT returns and would leave the descriptor open.
    ASSERT_TRUE(settled) << log().toStdString();
  }

  // A run that wrote no log gives an empty string, so the contains checks fail with nothing to
  // show.
  QString log() const {
    QFile f(root.filePath("run.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  // Backups ending in ".old" are left out unless asked for; with `withOld` a comparison also
  // proves that none stayed behind.
  std::vector<ZipItem> installed(bool withOld = false) const {
    std::vector<ZipItem> tree = readTree(app);
    if (!withOld)
      std::erase_if(tree, [](const ZipItem& i) { return i.name.endsWith(".old"); });
    return tree;
  }
};

TEST_F(Cycle, AnUpdateToAConfirmingVersionStaysAndIsCleanedUp) {
  freshInstall();
  run("confirm", true);
  EXPECT_EQ(installed(true), treeB) << log().toStdString();
  EXPECT_FALSE(QDir(app + "/.update").exists());
  const QString text = log();
  EXPECT_TRUE(text.contains("0.206.0 start watched\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("0.205.0 watch WatchResult(confirmed, )")) << text.toStdString();
}

TEST_F(Cycle, AVersionThatExitsOrHangsIsRolledBackAndTheOldOneStartsWithTheNotice) {
  for (const char* mode : {"exit3", "hang"}) {
    SCOPED_TRACE(mode);
    freshInstall();
    run(mode, true);
    EXPECT_EQ(installed(true), treeA) << log().toStdString();
    EXPECT_FALSE(QDir(app + "/.update").exists());
    const QString text = log();
    // How many whole seconds the exit took depends on the machine's load.
    const QString reason = QString(mode) == "hang" ? "no home screen within 60 s" : "exited with code 3 after \\d+ s";
    EXPECT_TRUE(text.contains(QRegularExpression("0\\.205\\.0 watch WatchResult\\(rolledBack, " + reason + "\\)")))
        << text.toStdString();
    // The old version's start has to repeat the reason the watcher logged, which shows that it was
    // carried over in the journal.
    EXPECT_TRUE(text.contains(
        QRegularExpression("0\\.205\\.0 start rolledBack RolledBack\\(0\\.206\\.0, 0\\.205\\.0, " + reason + "\\)")))
        << text.toStdString();
  }
}

TEST_F(Cycle, ACrashOrAFailedRenameAtAnyStepLeavesAWholeVersion) {
  int tried = 0, passed = 0;
  for (const char* mode : {"confirm", "exit3"}) {
    for (const char* fault : {"TOVRIN_STUB_CRASH_AT", "TOVRIN_STUB_FAIL_AT"}) {
      for (int at = 1;; ++at) {
        SCOPED_TRACE(std::string(mode) + " " + fault + "=" + std::to_string(at));
        freshInstall();
        run(mode, true, fault, at);
        const QString first = log();
        // The newline in the pattern keeps " at 1" from matching " at 12".
        if (!first.contains(QString(" at %1\n").arg(at)))
          break;  // the whole run had fewer renames: every point is tried
        ++tried;
        run("confirm", false);  // the next start, by whichever version is installed now
        const std::vector<ZipItem> tree = installed();
        const bool whole = tree == treeA || tree == treeB;
        EXPECT_TRUE(whole) << log().toStdString();
        passed += whole ? 1 : 0;
        ASSERT_LT(at, 60) << "runaway fault loop";
      }
    }
  }
  std::printf("update crash points: %d tried, %d passed\n", tried, passed);
  // Without this lower bound a fault that never fires would end both loops at once, and 0 tried
  // would equal 0 passed.
  EXPECT_GT(tried, 20);
  EXPECT_EQ(tried, passed);
}

}  // namespace
