// What the user plays, as start-up wires it: the native library's scan finds a game's window on
// the harness's X display, the client shares it, and a second client sees it; switching the
// sharing off takes it away again.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/tests/stream/test_window_process.h"
#include "app/tests/voice_call/call_client.h"

namespace tovrin::app::testing {
namespace {

using tovrin::testing::DevServer;

// The test window under a game's name, installed where a game launcher puts its games.
QString installedGame(const QString& folder) {
  const QString dir = folder + QStringLiteral("/steamapps/common/Example Game");
  QDir().mkpath(dir);
  const QString exe = dir + QStringLiteral("/examplegame");
  QFile::copy(QString::fromUtf8(TOVRIN_TEST_WINDOW), exe);
  QFile::setPermissions(exe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return exe;
}

std::optional<QString> activityOf(const CallClient& viewer, std::int64_t user) {
  const QString* name = viewer.controller->world()->activities.find(user);
  return name ? std::optional<QString>(*name) : std::nullopt;
}

TEST(ActivityCall, TheGameOnScreenIsSharedAndASecondClientSeesIt) {
  QTemporaryDir games;
  TestWindow game(installedGame(games.path()), QStringLiteral("Example Game - v1.2.3"), 0x336699, 320, 200);
  ASSERT_TRUE(game.mapped()) << "the harness's X display is needed";
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();

  NativeActivitySource scan(nativeOpeners().lib());
  ClientSetup playing = devicesOf(QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
  playing.activity = &scan;
  CallClient a(server.url(), playing);
  CallClient b(server.url(), devicesOf(QStringLiteral("virtual_mic"), QStringLiteral("test_sink")));
  ASSERT_TRUE(a.login(QStringLiteral("ann")));
  ASSERT_TRUE(b.login(QStringLiteral("bob")));
  ASSERT_TRUE(a.controller->settings()->shareActivity) << "sharing is on by default";

  EXPECT_TRUE(within(30000, [&] { return activityOf(b, a.myId()) == QStringLiteral("Example Game"); }))
      << "B sees what A plays: " << activityOf(b, a.myId()).value_or(QStringLiteral("nothing")).toStdString();
  EXPECT_EQ(a.controller->myActivityShown(), QStringLiteral("Example Game"));

  a.controller->setShareActivity(false);
  EXPECT_TRUE(within(30000, [&] { return !activityOf(b, a.myId()); })) << "switched off, it goes at once";
}

}  // namespace
}  // namespace tovrin::app::testing
