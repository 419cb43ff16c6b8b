// The module's start-up as the host runs it: AppBoot with the module's screens and session wiring,
// in a top-level window standing in for the host's, with the host's "tovrin/session" channel
// faked. The display (Xvfb with openbox, a tray host), the session bus with a notification
// service of the test's own, and the local server are real.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusError>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/l10n/formatting.h"
#include "app/start/boot.h"
#include "app/start/module_screens.h"
#include "app/start/session_wiring.h"
#include "app/state/unread_model.h"
#include "app/tests/platform/log_lines.h"
#include "app/tests/start/module_run.h"
#include "app/tests/ui/chat_net_fixture.h"
#include "app/update/manifest.h"
#include "app/update/swap_journal.h"
#include "base/qt/qt_time.h"
#include "host/api/tovrin_engine.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using testing::dataDirIn;
using testing::ModuleRun;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

/// A tray host on the display, so the module's tray icon comes up.
class TrayHost {
 public:
  bool start() {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (exe.isEmpty())
      return false;
    process_.start(
        exe, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right")});
    return process_.waitForStarted(5000) && spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
  }
  ~TrayHost() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }

 private:
  QProcess process_;
};

/// The notices this process sent, as the harness's notification service recorded them.
QStringList noticesOfThisProcess() {
  QStringList summaries;
  QFile file(qEnvironmentVariable("TOVRIN_TEST_NOTICES"));
  if (!file.open(QIODevice::ReadOnly)) {
    return summaries;
  }
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QJsonObject notice = QJsonDocument::fromJson(line).object();
    if (notice.value(QStringLiteral("call")).toString() == QStringLiteral("Notify") &&
        notice.value(QStringLiteral("pid")).toInteger() == ::getpid()) {
      summaries << notice.value(QStringLiteral("summary")).toString();
    }
  }
  return summaries;
}

QAction* trayItem(const QString& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* menu = qobject_cast<QMenu*>(w)) {
      for (QAction* a : menu->actions())
        if (a->text() == text)
          return a;
    }
  }
  return nullptr;
}

TEST(StartWiring, TheWindowHidesToTheTrayAndTheTrayOpensAndQuitsIt) {
  TrayHost tray;
  ASSERT_TRUE(tray.start()) << "trayer is not installed or its tray did not come up";
  QTemporaryDir dir;
  test::LogLines log(QStringLiteral("window"));
  // Detailed logs are on: their store holds up to a second of records in memory.
  const QString settings = QStringLiteral(R"({"language": "en", "detailed_logs_until": %1})")
                               .arg(QDateTime::currentMSecsSinceEpoch() + 3'600'000);
  ModuleRun& run = ModuleRun::start(dataDirIn(dir, settings));
  ASSERT_EQ(run.code.value_or(-1), 0);
  EXPECT_EQ(log.count(QStringLiteral("WARNING tray icon")), 0) << "the build carries assets/tray.png";
  EXPECT_EQ(log.count(QStringLiteral("WARNING no tray icon")), 0);
  QWidget& window = run.host.window;
  ASSERT_TRUE(window.isVisible());
  ASSERT_TRUE(spinUntil([] { return trayItem(QStringLiteral("Open Tovrin")) != nullptr; }))
      << "the tray icon comes up once the first screen is painted";
  EXPECT_TRUE(spinUntil([] { return dateDataLoaded(AppLanguage::uk) && dateDataLoaded(AppLanguage::en); }))
      << "both languages' dates are made ready at the start";

  window.activateWindow();
  ASSERT_TRUE(spinUntil([&] { return window.isActiveWindow(); })) << "the window manager gives the window the focus";
  EXPECT_TRUE(run.controller().unreadModel().focused());

  // Close with a tray icon: hidden, still running, and no longer in front.
  QCloseEvent close;
  QCoreApplication::sendEvent(&window, &close);
  EXPECT_TRUE(spinUntil([&] { return !window.isVisible(); }));
  EXPECT_TRUE(run.exits.isEmpty());
  EXPECT_FALSE(run.host.session.sent.contains(QStringLiteral("quitting")));
  EXPECT_TRUE(spinUntil([&] { return !run.controller().unreadModel().focused(); }))
      << "the unread model still counts the hidden window as in front";

  // The tray's Open shows it again.
  QAction* open = trayItem(QStringLiteral("Open Tovrin"));
  ASSERT_NE(open, nullptr);
  open->trigger();
  EXPECT_TRUE(spinUntil([&] { return window.isVisible(); }));

  // The host's end of the session reaches the window, which shuts down and leaves the window up.
  const auto ended = run.host.session.call(QStringLiteral("endSession"), QVariantMap{{"closeApp", false}});
  EXPECT_TRUE(spinUntil([&] { return *ended; }));
  EXPECT_EQ(log.count(QStringLiteral("INFO Windows is ending the session")), 1);
  EXPECT_TRUE(window.isVisible()) << "the system ends the process, not the module";
  // The system may end the process right after the answer: the last records are on disk by then.
  QFile detailed(dir.filePath(QStringLiteral("data/logs/detailed.log")));
  ASSERT_TRUE(detailed.open(QIODevice::ReadOnly));
  EXPECT_TRUE(detailed.readAll().contains("Windows is ending the session"))
      << "the session's end flushes the detailed log";

  // The tray's Quit runs the whole quit: the host hears of it, the window goes.
  QAction* quit = trayItem(QStringLiteral("Quit"));
  ASSERT_NE(quit, nullptr);
  quit->trigger();
  EXPECT_TRUE(spinUntil([&] { return !window.isVisible(); }));
  EXPECT_TRUE(run.host.session.sent.contains(QStringLiteral("quitting")));
  EXPECT_EQ(trayItem(QStringLiteral("Quit")), nullptr) << "the tray icon and its menu are gone";
}

TEST(StartWiring, AnInterruptedSwapThatReplacedTheProgramEndsInARestart) {
  // The program folder as a crash in the middle of an update's swap leaves it.
  QTemporaryDir install;
  const auto script = [](const QString& path, const QByteArray& body) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  };
  script(install.filePath(QStringLiteral("tovrin")), "exit 0\n");
  script(install.filePath(QStringLiteral(".update/0.206.0/tovrin")), "touch \"$(dirname \"$0\")/restarted\"\n");
  SwapJournal journal;
  journal.staged = QStringLiteral(".update/0.206.0");
  journal.files = {{QStringLiteral("tovrin"), true, false}};
  journal.version = QStringLiteral("0.206.0");
  journal.from = kCurrentVersion;
  journal.phase = kPhaseWatching;
  journal.save(journalFile(install.path()));

  QTemporaryDir dir;
  ModuleRun& run = ModuleRun::start(dataDirIn(dir), {}, install.path());
  ASSERT_EQ(run.code.value_or(-1), 0);
  EXPECT_TRUE(spinUntil([&] { return QFile::exists(install.filePath(QStringLiteral("restarted"))); }))
      << "the new program was not started";
  EXPECT_TRUE(spinUntil([&] { return run.host.session.sent.contains(QStringLiteral("quitting")); }))
      << "and this one quits";
}

TEST(StartWiring, AFailedHiddenStartShowsItsLineAndEndsWithOne) {
  // A data folder that cannot be made: a file sits where its parent should be.
  QTemporaryDir dir;
  QFile blocker(dir.filePath(QStringLiteral("file")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  ModuleRun& run = ModuleRun::start(blocker.fileName() + QStringLiteral("/data"), {QStringLiteral("--tray")});
  EXPECT_EQ(run.code.value_or(-1), 1);
  QWidget& window = run.host.window;
  EXPECT_TRUE(window.isVisible()) << "also after --tray";
  auto* line = window.findChild<QLabel*>(QStringLiteral("start-failure"));
  ASSERT_NE(line, nullptr);
  EXPECT_FALSE(line->text().isEmpty());
  EXPECT_TRUE(run.host.session.sent.contains(QStringLiteral("startFailed")));

  QCloseEvent close;
  QCoreApplication::sendEvent(&window, &close);
  EXPECT_EQ(run.exits, QList<int>{1});
}

TEST(StartWiring, ASettingsFileThatCannotBeWrittenIsToldToTheUser) {
  QTemporaryDir dir;
  const QString data = dataDirIn(dir, QStringLiteral(R"({"language": "en"})"));
  ModuleRun& run = ModuleRun::start(data);
  ASSERT_EQ(run.code.value_or(-1), 0);
  // The start stores the defaults it filled in without waiting for the write: that write lands
  // first, or its rename brings the file back.
  ASSERT_TRUE(spinUntil([&] {
    QFile file(data + QStringLiteral("/settings.json"));
    return file.open(QIODevice::ReadOnly) &&
           Json::parse(file.readAll().toStdString(), nullptr, false) == run.controller().settings()->toJson();
  }));
  // A folder in the file's place: the write through ".tmp" and a rename fails, even for root.
  ASSERT_TRUE(QFile::remove(data + QStringLiteral("/settings.json")));
  ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/settings.json/in-the-way")));

  AppSettings changed = *run.controller().settings();
  changed.uiScale = 1.25;
  run.controller().updateSettings(std::make_shared<const AppSettings>(changed));
  QLabel* line = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    line = run.host.window.findChild<QLabel*>(QStringLiteral("settings-not-saved"));
    return line && line->isVisible();
  }));
  EXPECT_EQ(line->text(), strings(AppLanguage::en)->text(TextKey::settingsNotSavedLine));
}

TEST(StartWiring, TheLoginScreenNeverShowsASidewaysScrollBar) {
  // The login column is narrower than the smallest window. Left to itself its scroll area showed a
  // sideways bar on the first frame, laid out before the view had its width.
  struct Paints : QObject {
    QList<QPointer<QScrollBar>> sideways;
    QList<QPointer<QWidget>> logins;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Paint) {
        if (auto* bar = qobject_cast<QScrollBar*>(watched); bar && bar->orientation() == Qt::Horizontal)
          sideways << bar;
        if (watched->objectName() == QLatin1String("login-view"))
          logins << static_cast<QWidget*>(watched);
      }
      return false;
    }
  } paints;
  qApp->installEventFilter(&paints);
  QTemporaryDir dir;
  ModuleRun& run = ModuleRun::start(dataDirIn(dir, QStringLiteral(R"({"language": "uk"})")));
  ASSERT_EQ(run.code.value_or(-1), 0);
  QWidget& window = run.host.window;
  const auto inThisWindow = [&window](const auto& widgets) {
    return std::count_if(widgets.begin(), widgets.end(), [&](const auto& w) { return w && window.isAncestorOf(w); });
  };
  // Once the login view has been painted, its first frame is whole.
  ASSERT_TRUE(spinUntil([&] { return inThisWindow(paints.logins) > 0; }));
  qApp->removeEventFilter(&paints);
  EXPECT_EQ(inThisWindow(paints.sideways), 0);
  for (QScrollBar* bar : window.findChildren<QScrollBar*>()) {
    EXPECT_FALSE(bar->orientation() == Qt::Horizontal && bar->isVisible());
  }
  // One login screen, the one shown: none made ahead is left beside it.
  const QList<QWidget*> logins = window.findChildren<QWidget*>(QStringLiteral("login-view"));
  ASSERT_EQ(logins.size(), 1);
  EXPECT_TRUE(logins.first()->isVisible());
}

TEST(StartWiring, AMentionWhileTheWindowIsMinimisedRaisesANoticeAndTheFlash) {
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("TOVRIN_TEST_NOTICES")) << "the harness starts a notification service";

  DevServer server({QStringLiteral("--demo")}, {QStringLiteral("TOVRIN_DEMO_PASSWORD=") + testing::kDemoPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  QTemporaryDir dir;
  ModuleRun& bob = ModuleRun::start(
      dataDirIn(dir, QStringLiteral(R"({"server": "%1", "language": "en"})").arg(server.url().toString())));
  ASSERT_EQ(bob.code.value_or(-1), 0);
  AppController& c = bob.controller();
  auto done = std::make_shared<bool>(false);
  testing::flagTask(c.login(server.url().toString(), QStringLiteral("bob"), testing::kDemoPassword, false, {}), done);
  ASSERT_TRUE(spinUntil([&] { return *done && c.linkState() == LinkState::ready && c.world()->me; }));

  // Bob minimises his window: the display takes the focus away.
  bob.host.window.showMinimized();
  ASSERT_TRUE(spinUntil([&] { return !c.unreadModel().focused(); })) << "the window's focus never reached the client";

  testing::ChatClient ann(server.url());
  ASSERT_TRUE(ann.login(QStringLiteral("ann")));
  ann.type(QStringLiteral("@bob are you there?"));
  ann.type(QStringLiteral("@bob hello?"));
  ASSERT_TRUE(spinUntil([&] { return noticesOfThisProcess().size() == 2; }))
      << noticesOfThisProcess().join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(bob.host.session.sent.contains(QStringLiteral("flash")));
}

}  // namespace
}  // namespace tovrin::app

#include "start_wiring_test.moc"
