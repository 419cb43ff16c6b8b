// What the user plays, as the program shares it: the module's own start-up with the native
// library beside it scans the harness's X display every 10 s, finds a game's window, and a second
// client sees "Playing …"; switching the sharing off takes it away again.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include "app/controller/controller_preferences.h"
#include "app/tests/platform/log_lines.h"
#include "app/tests/start/module_run.h"
#include "app/tests/stream/test_window_process.h"

namespace tovrin::app::testing {
namespace {

using tovrin::testing::DevServer;

const QString kPassword = QStringLiteral("demo-pass-4711");

// The test window under a game's name, installed where a game launcher puts its games.
QString installedGame(const QString& folder) {
  const QString dir = folder + QStringLiteral("/steamapps/common/Example Game");
  QDir().mkpath(dir);
  const QString exe = dir + QStringLiteral("/examplegame");
  QFile::copy(QString::fromUtf8(TOVRIN_TEST_WINDOW), exe);
  QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return exe;
}

std::optional<QString> activityOf(const AppController& viewer, std::int64_t user) {
  const QString* name = viewer.world()->activities.find(user);
  return name ? std::optional<QString>(*name) : std::nullopt;
}

TEST(ActivityCall, TheGameOnScreenIsSharedAndASecondClientSeesIt) {
  QTemporaryDir games;
  TestWindow game(installedGame(games.path()), QStringLiteral("Example Game - v1.2.3"), 0x336699, 320, 200);
  ASSERT_TRUE(game.mapped()) << "the harness's X display is needed";
  DevServer server({QStringLiteral("--demo")}, {QStringLiteral("TOVRIN_DEMO_PASSWORD=") + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  const QString settings = QStringLiteral(R"({"server": "%1", "language": "en"})").arg(server.url().toString());

  // Ann's program has the native library beside it; Bob's folder has none.
  test::LogLines mainLog(QStringLiteral("main"));
  QTemporaryDir annDir;
  WiringEdges annEdges;
  annEdges.nativeLibrary = QString::fromUtf8(TOVRIN_NATIVE_LIBRARY);
  ModuleRun& ann = ModuleRun::start(dataDirIn(annDir, settings), {}, {}, annEdges);
  QTemporaryDir bobDir;
  ModuleRun& bob = ModuleRun::start(dataDirIn(bobDir, settings));
  ASSERT_EQ(ann.code.value_or(-1), 0);
  ASSERT_EQ(bob.code.value_or(-1), 0);
  // Each start says once what its voice start opened.
  for (const char* line :
       {"INFO capture chain: on", "INFO capture chain: off", "INFO render hook: on", "INFO render hook: off"}) {
    EXPECT_EQ(mainLog.count(QString::fromLatin1(line)), 1) << line;
  }
  ASSERT_TRUE(ann.signIn(server.url(), QStringLiteral("ann"), kPassword));
  ASSERT_TRUE(bob.signIn(server.url(), QStringLiteral("bob"), kPassword));
  ASSERT_TRUE(ann.controller().settings()->shareActivity) << "sharing is on by default";
  const std::int64_t annId = ann.controller().world()->me->id;

  // Bob's people column, shown in a wide window, has it under Ann's name.
  bob.host.window.resize(1100, 760);
  const QString line = QStringLiteral("playing-ann");
  const auto shown = [&]() -> QString {
    auto* label = bob.host.window.findChild<QLabel*>(line);
    return label && label->isVisible() ? label->text() : QString();
  };
  EXPECT_TRUE(spinUntil([&] { return shown() == QStringLiteral("Playing Example Game"); }, 30000))
      << "B sees what A plays: "
      << activityOf(bob.controller(), annId).value_or(QStringLiteral("nothing")).toStdString() << ", shown as \""
      << shown().toStdString() << '"';
  EXPECT_EQ(ann.controller().myActivityShown(), QStringLiteral("Example Game"));

  ann.controller().prefs().set(&AppSettings::shareActivity, false);
  EXPECT_TRUE(spinUntil([&] { return !activityOf(bob.controller(), annId) && shown().isEmpty(); }, 30000))
      << "switched off, it goes at once";
}

}  // namespace
}  // namespace tovrin::app::testing
