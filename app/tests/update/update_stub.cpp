// A stand-in for the host program in the update cycle tests: built as version A and as version B.
// It runs the start check and the cleanup like the real entry, then, as A, installs the update the
// server offers and watches the hand-over; as B it confirms, exits with code 3 or hangs, by
// TOVRIN_STUB_B. TOVRIN_STUB_CRASH_AT=n kills it at its n-th rename, TOVRIN_STUB_FAIL_AT=n fails that rename.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcessEnvironment>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QCoro/QCoroTask>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/net/error_detail.h"
#include "app/update/manifest.h"
#include "app/update/start_check.h"
#include "app/update/updater.h"
#include "base/qt/qt_time.h"

using namespace tovrin::app;

namespace {
QString stubDir;
int renames = 0;
int crashAt = 0;
int failAt = 0;

void note(const QString& line) {
  QFile log(stubDir + "/run.log");
  if (log.open(QIODevice::Append))
    log.write((QStringLiteral(TOVRIN_STUB_VERSION " ") + line + "\n").toUtf8());
}

int takeNumber(const char* name) {
  const int n = qEnvironmentVariableIntValue(name);
  qunsetenv(name);  // only the process the test started gets the fault
  return n;
}

const char* kindName(StartKind kind) {
  switch (kind) {
    case StartKind::normal:
      return "normal";
    case StartKind::watched:
      return "watched";
    case StartKind::rolledBack:
      return "rolledBack";
    case StartKind::exitNow:
      break;
  }
  return "exitNow";
}

QCoro::Task<int> updateFrom(QString server, Updater& updater, QNetworkAccessManager& nam,
                            tovrin::base::Timers& timers) {
  try {
    const std::optional<AppManifest> manifest = co_await fetchManifest(nam, timers, QUrl(server));
    if (!manifest) {
      note("no manifest");
      co_return 1;
    }
    std::function<void(double)> progress = [](double) {};
    co_await updater.install(*manifest, std::move(progress));
    co_return 0;
  } catch (const std::exception& e) {
    note("install failed: " + QString::fromUtf8(e.what()));
    co_return 1;
  }
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  stubDir = qEnvironmentVariable("TOVRIN_STUB_DIR");
  // Held by every stub process and inherited by what it starts: the test waits until it is free.
  const int lock = ::open(QFile::encodeName(stubDir + "/alive.lock").constData(), O_RDWR | O_CREAT, 0644);
  ::flock(lock, LOCK_SH);
  crashAt = takeNumber("TOVRIN_STUB_CRASH_AT");
  failAt = takeNumber("TOVRIN_STUB_FAIL_AT");
  const QString server = qEnvironmentVariable("TOVRIN_STUB_UPDATE");
  qunsetenv("TOVRIN_STUB_UPDATE");
  const QString mode = qEnvironmentVariable("TOVRIN_STUB_B");

  UpdateOps ops = realUpdateOps();
  ops.rename = [](const QString& from, const QString& to) {
    ++renames;
    if (renames == crashAt) {
      note(QStringLiteral("crash at %1").arg(renames));
      ::_exit(9);
    }
    if (renames == failAt) {
      note(QStringLiteral("fail at %1").arg(renames));
      throw FileFailure("rename", EIO);
    }
    renameEntity(from, to);
  };
  // The installed `tovrin` is a two-line script that runs this build and names its own folder.
  const QString installDir = qEnvironmentVariable("TOVRIN_STUB_INSTALL", QCoreApplication::applicationDirPath());
  const QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
  const StartContext context{installDir, "tovrin", ::getpid(), TOVRIN_STUB_VERSION, environment, ops, 3000};
  const StartOutcome outcome = startCheck(context);
  note(QStringLiteral("start ") + kindName(outcome.kind) +
       (outcome.rolledBack ? " " + outcome.rolledBack->toString() : QString()));
  if (outcome.kind == StartKind::exitNow)
    return 0;
  bool restarted = false;
  cleanup(
      installDir, "tovrin",
      [&] {
        ops.startDetached(installDir + "/tovrin", installDir, withUpdatedFrom(environment, ::getpid()));
        restarted = true;
      },
      ops.rename);
  if (restarted) {
    note("restarted");
    return 0;
  }

  if (QStringLiteral(TOVRIN_STUB_VERSION) != kCurrentVersion) {
    if (mode == "exit3")
      return 3;
    if (mode == "hang") {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 0;
    }
    confirm(installDir, 0, false, ::getpid(), TOVRIN_STUB_VERSION, ops.rename);
    // The real program cleans up 5 s after its confirmation; past one poll of the watcher is enough here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    cleanup(installDir, "tovrin", {}, ops.rename);
    note("confirmed");
    return 0;
  }
  if (server.isEmpty())
    return 0;

  QNetworkAccessManager nam;
  tovrin::base::QtTimers timers;
  Updater::Options options;
  options.watchMs = 3000;
  options.handOver = [](std::function<WatchResult()> watch) -> QCoro::Task<void> {
    note("watch " + watch().toString());
    co_return;
  };
  Updater updater(nam, timers, installDir, "tovrin", options, ops);
  int code = 1;
  QTimer::singleShot(0, &app, [&] {
    [](QString s, Updater& u, QNetworkAccessManager& n, tovrin::base::Timers& t, int& c) -> QCoro::Task<void> {
      c = co_await updateFrom(s, u, n, t);
      QCoreApplication::quit();
    }(server, updater, nam, timers, code);
  });
  app.exec();
  return code;
}
