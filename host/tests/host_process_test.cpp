// The built program in a temporary install folder (tovrin and data/libapp.so = the test module):
// exit codes, the hand-over to a running instance and a killed instance's guard.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "host/tests/test_support.h"

namespace tovrin::host {
namespace {

using testing::CountLines;
using testing::PumpUntil;
using testing::ReadLines;

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

constexpr int kStartMs = 30000;  // sanitizer builds on a busy machine start slowly

class HostProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_ = new QTemporaryDir;
    ASSERT_TRUE(install_->isValid());
    QDir root(install_->path());
    ASSERT_TRUE(root.mkpath("bin/data"));
    ASSERT_TRUE(root.mkpath("bare"));
    ASSERT_TRUE(QFile::copy(TOVRIN_BINARY, root.filePath("bin/tovrin")));
    ASSERT_TRUE(QFile::copy(TOVRIN_TEST_MODULE, root.filePath("bin/data/libapp.so")));
    ASSERT_TRUE(QFile::copy(TOVRIN_BINARY, root.filePath("bare/tovrin")));
  }
  static void TearDownTestSuite() {
    delete install_;
    install_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    log_ = dir_.filePath("module.log");
    ASSERT_TRUE(QDir(dir_.path()).mkpath("run"));
    QFile::setPermissions(dir_.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  void TearDown() override {
    for (auto& process : processes_) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(kStartMs);
      }
    }
  }

  QProcess& Start(QStringList arguments, const QString& program = "bin/tovrin",
                  const QList<std::pair<QString, QString>>& extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOVRIN_APP_DATA", dir_.filePath("data"));
    env.insert("XDG_RUNTIME_DIR", dir_.filePath("run"));
    env.insert("TOVRIN_TEST_LOG", log_);
    for (const char* name : {"TOVRIN_ALLOW_MULTIPLE", "TOVRIN_UPDATED_FROM", "DBUS_SESSION_BUS_ADDRESS"}) {
      env.remove(name);
    }
    for (const auto& [name, value] : extra) {
      env.insert(name, value);
    }
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QDir(install_->path()).filePath(program), arguments);
    EXPECT_TRUE(process->waitForStarted(kStartMs));
    processes_.push_back(std::move(process));
    return *processes_.back();
  }

  static int ExitCode(QProcess& process) {
    EXPECT_TRUE(process.waitForFinished(kStartMs));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.exitCode();
  }
  bool WaitForLines(const QString& prefix, qsizetype count) {
    return PumpUntil([&] { return CountLines(log_, prefix) >= count; }, kStartMs);
  }

  static QTemporaryDir* install_;
  QTemporaryDir dir_;
  QString log_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

QTemporaryDir* HostProcessTest::install_ = nullptr;

TEST_F(HostProcessTest, ExitCodesWithoutModuleFailingEntryAndNormalEnd) {
  EXPECT_EQ(ExitCode(Start({}, "bare/tovrin")), 1);
  EXPECT_EQ(ExitCode(Start({}, "bin/tovrin", {{"TOVRIN_TEST_ENTRY", "fail"}})), 1);
  // The module closes the window once it runs: a normal end.
  EXPECT_EQ(ExitCode(Start({}, "bin/tovrin", {{"TOVRIN_TEST_CLOSE", "1"}})), 0);
  EXPECT_TRUE(ReadLines(log_).contains("shown Tovrin 1120x720"));
  // After a normal end the guard is free again; the loop's own exit code is not used.
  EXPECT_EQ(ExitCode(Start({}, "bin/tovrin", {{"TOVRIN_TEST_EXIT", "5"}})), 0);
  EXPECT_EQ(CountLines(log_, "started"), 3);

  // A module that tells of a failed start: the run still ends by the window's close, with 1.
  QFile calls(dir_.filePath("calls.json"));
  ASSERT_TRUE(calls.open(QIODevice::WriteOnly));
  calls.write(R"([{"method": "startFailed"}])");
  calls.close();
  EXPECT_EQ(ExitCode(Start({}, "bin/tovrin", {{"TOVRIN_TEST_CALLS", calls.fileName()}, {"TOVRIN_TEST_CLOSE", "1"}})),
            1);
}

TEST_F(HostProcessTest, SecondStartBringsTheHiddenFirstToTheFrontAndExits) {
  QProcess& first = Start({"--tray"});
  ASSERT_TRUE(WaitForLines(R"(started ["--tray"])", 1));
  EXPECT_EQ(CountLines(log_, "shown"), 0);

  EXPECT_EQ(ExitCode(Start({"--tray"})), 0);
  ASSERT_TRUE(WaitForLines("shown Tovrin", 1));
  // The second start never loaded the module.
  EXPECT_EQ(CountLines(log_, "started"), 1);
  EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(HostProcessTest, AnotherArgumentStartsASecondInstanceBeside) {
  Start({});
  ASSERT_TRUE(WaitForLines("started []", 1));
  QProcess& second = Start({"--x"});
  ASSERT_TRUE(WaitForLines(R"(started ["--x"])", 1));
  EXPECT_EQ(second.state(), QProcess::Running);
}

TEST_F(HostProcessTest, KilledInstanceLeavesNoBlockingGuard) {
  QProcess& first = Start({});
  ASSERT_TRUE(WaitForLines("started", 1));
  first.kill();
  ASSERT_TRUE(first.waitForFinished(kStartMs));

  QProcess& next = Start({});
  ASSERT_TRUE(WaitForLines("started", 2));
  EXPECT_EQ(next.state(), QProcess::Running);
  // And it is the owner now: a further start hands over to it.
  EXPECT_EQ(ExitCode(Start({})), 0);
  EXPECT_EQ(CountLines(log_, "started"), 2);
}

}  // namespace
}  // namespace tovrin::host
