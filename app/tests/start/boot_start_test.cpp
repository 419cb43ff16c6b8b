/*
 * Covers the decisions made before the program is up: which audio chains to open, where data
 * lives, whether to start in the tray, where the stream helper is, and what a failed start shows.
 * The switches read the environment through a passed lookup, so the cases never touch the real
 * one. The boot tests run small coroutines through the guard and look at the exit code, the view
 * and the log.
 */
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/copy/lines.h"
#include "app/net/error_detail.h"
#include "app/start/boot_guard.h"
#include "app/start/start_switches.h"
#include "app/tests/controller/log_lines.h"

namespace tovrin::app {
namespace {

EnvLookup envOf(QMap<QString, QString> vars) {
  // The map is copied into the lookup, which may outlive the argument; an absent name gives a null
  // string.
  return [vars](const char* name) { return vars.value(QString::fromLatin1(name)); };
}

TEST(StartSwitches, ChainsAndDataFolderFollowTheEnvironment) {
  const auto caps = Capabilities::current();
  const struct {
    QMap<QString, QString> env;
    bool capture, render;
  } cases[] = {
      {{}, true, true},
      {{{"TOVRIN_VOICE_DSP", "1"}}, false, true},
      {{{"TOVRIN_VOICE_DSP", "0"}}, true, true},
      {{{"TOVRIN_CAPTURE_CHAIN", "off"}}, false, true},
      {{{"TOVRIN_RENDER_CHAIN", "off"}}, true, false},
      {{{"TOVRIN_RENDER_CHAIN", "OFF"}}, true, true},
  };
  // TOVRIN_VOICE_DSP=1 turns off capture alone, and each chain's own switch leaves the other on.
  // The match is exact: "OFF" does not switch off.
  for (const auto& c : cases) {
    EXPECT_EQ(captureChainWanted(caps, envOf(c.env)), c.capture) << c.env.keys().join(",").toStdString();
    EXPECT_EQ(renderChainWanted(caps, envOf(c.env)), c.render) << c.env.keys().join(",").toStdString();
  }
  auto noNative = caps;
  // Without the capability an empty environment, which otherwise means on, still gives off.
  noNative.nativeChains = false;
  EXPECT_FALSE(captureChainWanted(noNative, envOf({})));
  EXPECT_FALSE(renderChainWanted(noNative, envOf({})));

  EXPECT_EQ(appDataPath(envOf({{"TOVRIN_APP_DATA", "/d/own"}, {"HOME", "/h"}})), "/d/own");
  EXPECT_EQ(appDataPath(envOf({{"TOVRIN_APP_DATA", ""}, {"HOME", "/h"}})), "/h/.config/tovrin-app")
      << "an empty TOVRIN_APP_DATA counts as unset";
  EXPECT_TRUE(trayStart({"tovrin", "--x", "--tray"}));
  EXPECT_FALSE(trayStart({"tovrin", "--tray=1"}));
}

TEST(StartSwitches, HelperBesideTheProgramByAbsolutePath) {
  QTemporaryDir dir;
  const auto caps = Capabilities::current();
  EXPECT_FALSE(streamHelperPath(caps, dir.path())) << "missing";
  // An empty file is enough, since presence and the execute bit are what is tested.
  QFile helper(dir.filePath("tovrin-stream"));
  ASSERT_TRUE(helper.open(QIODevice::WriteOnly));
  helper.close();
  EXPECT_FALSE(streamHelperPath(caps, dir.path())) << "not executable";
  helper.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  EXPECT_EQ(streamHelperPath(caps, dir.path()), QDir(dir.path()).absoluteFilePath("tovrin-stream"));
  auto off = caps;
  off.streamHelper = false;
  EXPECT_FALSE(streamHelperPath(off, dir.path()));
}

class View final : public BootView {
 public:
  void showStartFailure(const UserLine& l, const QString& d) override {
    line = l;
    detail = d;
  }
  std::optional<UserLine> line;
  QString detail;
};

QCoro::Task<void> fineBoot() {
  co_return;
}

QCoro::Task<void> failingBoot() {
  throw std::runtime_error("data folder cannot be made");
  // Never reached, but it makes this function a coroutine, so the exception is held in the task
  // and not thrown at the call.
  co_return;
}

QCoro::Task<void> run(std::function<QCoro::Task<void>()> boot, View& view, int& code) {
  // Neither boot suspends and a QCoro task starts at once, so code is already set when run returns
  // and its task can be dropped.
  code = co_await guardedBoot(std::move(boot), view);
}

TEST(BootGuard, AFailedStartShowsAnErrorAndExitsNonZero) {
  testing::LogLines log;
  View view;
  // Neither of the two expected exit codes, so a guard that did not finish would show.
  int code = -1;
  run(fineBoot, view, code);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(view.line);

  run(failingBoot, view, code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(view.line, startFailedLine());
  // The same safe technical line the log gets.
  EXPECT_EQ(view.detail, errorDetailCore(std::make_exception_ptr(std::runtime_error("data folder cannot be made"))));
  ASSERT_FALSE(log.lines().isEmpty());
  EXPECT_TRUE(log.lines().last().startsWith("main: start-up failed: ")) << log.lines().last().toStdString();
}

}  // namespace
}  // namespace tovrin::app
