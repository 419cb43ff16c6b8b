// The main window with the test module loaded in-process: the session channel's contract in both
// directions, start-up failures and the end-of-session wait.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host/src/audio_role_hook.h"
#include "host/src/host_window.h"
#include "host/tests/test_support.h"
#include "host/tests/typed_value.h"

namespace tovrin::host {
namespace {

using testing::CountLines;
using testing::EncodeValue;
using testing::PumpUntil;
using testing::ReadLines;

// Runs a HostWindow with the test module loaded into the same process and checks what each side
// sends the other. Settings reach the module as TOVRIN_TEST_* environment variables, and what it
// saw comes back as lines in a log file. A test therefore sets its variables first, creates the
// window, pumps the event loop until the expected line appears, and then compares. The module
// appends to the log, so a test that repeats a step deletes the file in between, or an old line
// would satisfy the new wait.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

// Gives each test its own directory and log. Windows are locals of the test body, so they are gone
// before audio_role_, which they are constructed with.
class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    log_ = dir_.filePath("module.log");
    qputenv("TOVRIN_TEST_LOG", log_.toUtf8());
    // The environment belongs to the whole process and some tests leave variables set, so each
    // test starts by clearing them.
    for (const char* name : {"TOVRIN_TEST_CALLS", "TOVRIN_TEST_ENTRY", "TOVRIN_TEST_CLOSE", "TOVRIN_TEST_END_SESSION",
                             "TOVRIN_VOICE_DSP", "TOVRIN_COMM_ROLE"}) {
      qunsetenv(name);
    }
    audio_role_.Install();
  }
  void TearDown() override { qunsetenv("TOVRIN_TEST_LOG"); }

  // Only prepares the window: the module is loaded and its entry run in Create(), which leaves
  // room for settings such as SetStartHidden() in between.
  std::unique_ptr<HostWindow> Make(QStringList arguments = {}, QString module = TOVRIN_TEST_MODULE) {
    auto window = std::make_unique<HostWindow>(std::move(arguments), audio_role_);
    window->SetModulePath(std::move(module));
    return window;
  }
  static bool Create(HostWindow& window) { return window.Create("Tovrin", QPoint(10, 10), QSize(1120, 720)); }
  // Matches a whole line, while CountLines() is given just a part such as "started".
  bool Logged(const QString& line) const { return ReadLines(log_).contains(line); }

  QTemporaryDir dir_;
  QString log_;
  AudioRoleHook audio_role_;
};

// The argument is encoded with its type, as in {"bool":true}, because plain JSON would not keep an
// int apart from a qlonglong or a double.
QJsonObject Call(const char* method, const QVariant& argument = {}) {
  return {{"method", method}, {"arg", EncodeValue(argument)}};
}

// Has the same three keys as the module's "answer" lines, so the parsed objects can be compared
// directly.
QJsonObject Answer(const char* method, const char* outcome, const QVariant& value = {}) {
  return {{"method", method}, {"outcome", outcome}, {"value", EncodeValue(value)}};
}

TEST_F(HostWindowTest, SessionChannelAnswersEveryMethodWithItsTypes) {
  // Four bytes for each pixel of a 32 by 32 image, 4096 in all, to agree with the "size" of 32
  // sent along.
  const QByteArray badge(32 * 32 * 4, '\x40');
  const QVariantMap role{{"installed", false}, {"skipped", false}, {"why", AudioRoleHook::kNoRoleHere},
                         {"render", 0},        {"capture", 0},     {"caller", QString()}};
  // A live process id: as an int it is accepted, while the same number as a qlonglong, double or
  // string is answered with false.
  const int own = static_cast<int>(::getpid());
  const struct {
    QJsonObject call;
    QJsonObject answer;
  } table[] = {
      {Call("quitting"), Answer("quitting", "success")},
      {Call("releaseInstance", QString("ignored")), Answer("releaseInstance", "success")},
      {Call("flash", 3), Answer("flash", "success")},
      // This system has no voice capture DSP to keep out: nothing to report.
      {Call("voiceDsp"), Answer("voiceDsp", "notImplemented")},
      {Call("audioRole"), Answer("audioRole", "success", role)},
      {Call("audioRole", QString("x")), Answer("audioRole", "success", role)},
      {Call("allowForeground", own), Answer("allowForeground", "success", true)},
      {Call("allowForeground", 0), Answer("allowForeground", "success", false)},
      {Call("allowForeground", -5), Answer("allowForeground", "success", false)},
      {Call("allowForeground", qlonglong(own)), Answer("allowForeground", "success", false)},
      {Call("allowForeground", double(own)), Answer("allowForeground", "success", false)},
      {Call("allowForeground", QString::number(own)), Answer("allowForeground", "success", false)},
      {Call("allowForeground"), Answer("allowForeground", "success", false)},
      {Call("allowForeground", 2147483647), Answer("allowForeground", "success", false)},
      {Call("overlay"), Answer("overlay", "success")},
      {Call("overlay", QString("badge")), Answer("overlay", "success")},
      {Call("overlay", QVariantMap{{"rgba", badge}, {"size", qlonglong(32)}}), Answer("overlay", "success")},
      {Call("Flash"), Answer("Flash", "notImplemented")},
      {Call("flash "), Answer("flash ", "notImplemented")},
      {Call("moveToBack"), Answer("moveToBack", "notImplemented")},
      {Call("overlay", QVariantMap{{"rgba", badge}, {"size", 32}, {"label", QString::fromUtf8("3 згадки")}}),
       Answer("overlay", "success")},
  };
  // Both lists are filled from the same rows, and the module waits for each answer before the next
  // call, so answer i belongs to call i.
  QJsonArray calls;
  QJsonArray expected;
  for (const auto& row : table) {
    calls.append(row.call);
    expected.append(row.answer);
  }
  QFile file(dir_.filePath("calls.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QJsonDocument(calls).toJson());
  // Closing flushes the calls to disk before the module opens the file.
  file.close();
  qputenv("TOVRIN_TEST_CALLS", file.fileName().toUtf8());

  int quitting = 0;
  int released = 0;
  auto window = Make();
  ASSERT_TRUE(Create(*window));
  // Setting the callbacks after Create() misses no call: the module starts its calls from a zero
  // timer, which fires only once the loop is pumped below.
  window->SetQuittingCallback([&] { ++quitting; });
  window->SetReleaseCallback([&] { ++released; });
  ASSERT_TRUE(PumpUntil([&] { return Logged("calls done"); }));

  QJsonArray answers;
  for (const QString& line : ReadLines(log_)) {
    if (line.startsWith("answer ")) {
      // Skips the 7 characters of "answer " to leave the JSON object.
      answers.append(QJsonDocument::fromJson(line.mid(7).toUtf8()).object());
    }
  }
  // Stops here on a mismatch, since the loop below indexes both lists by the same i.
  ASSERT_EQ(answers.size(), expected.size());
  for (qsizetype i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i], expected[i]) << QJsonDocument(expected[i].toObject()).toJson().toStdString()
                                       << QJsonDocument(answers[i].toObject()).toJson().toStdString();
  }
  EXPECT_EQ(quitting, 1);
  EXPECT_EQ(released, 1);
  // The last overlay call set the badge.
  EXPECT_EQ(window->overlayImage().size(), QSize(32, 32));
  // Only the last row carries a label, so this text can't stem from an earlier overlay call.
  EXPECT_EQ(window->overlayLabel(), QString::fromUtf8("3 згадки"));
}

TEST_F(HostWindowTest, ModuleGetsEveryArgumentAndTheWindowShowsUnlessHidden) {
  // "--tray" is here just an argument to pass on: the window still shows, and SetStartHidden() is
  // what hides the third one.
  auto shown = Make({"--x", "", "--tray"});
  ASSERT_TRUE(Create(*shown));
  // The entry put its view in: the window is on its way before the loop runs.
  EXPECT_TRUE(shown->isVisible());
  EXPECT_TRUE(PumpUntil([&] { return Logged("shown Tovrin 1120x720"); }));
  EXPECT_TRUE(Logged(R"(started ["--x","","--tray"])"));
  EXPECT_EQ(shown->windowTitle(), "Tovrin");
  // The old window goes before its log is removed, so it can't write into the next step's log.
  shown.reset();

  // A view put in later shows it then, never empty before.
  QFile::remove(log_);
  // Read inside the entry, so it has to be set before Create(). The view then arrives with the
  // first pass of the loop, which is why the window is still hidden right after Create().
  qputenv("TOVRIN_TEST_ENTRY", "late");
  auto late = Make();
  ASSERT_TRUE(Create(*late));
  EXPECT_FALSE(late->isVisible());
  EXPECT_TRUE(PumpUntil([&] { return Logged("shown Tovrin 1120x720"); }));
  EXPECT_NE(late->findChild<QWidget*>(QStringLiteral("test-module-view")), nullptr);
  qunsetenv("TOVRIN_TEST_ENTRY");
  late.reset();

  QFile::remove(log_);
  auto hidden = Make({"--tray"});
  hidden->SetStartHidden(true);
  ASSERT_TRUE(Create(*hidden));
  ASSERT_TRUE(PumpUntil([&] { return Logged(R"(started ["--tray"])"); }));
  // A line that must not appear can't be waited for, so the loop runs on for a while to give a
  // wrong show the chance to happen.
  testing::Pump(100);
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_EQ(CountLines(log_, "shown"), 0);
  // Hidden, it still serves the channel.
  hidden->NotifyScreenLock(true);
  EXPECT_TRUE(PumpUntil([&] { return Logged(R"(screenLock [{"bool":true}])"); }));
}

TEST_F(HostWindowTest, ModuleMissingOrFailingIsAStartFailure) {
  auto missing = Make({}, dir_.filePath("data/libapp.so"));
  EXPECT_FALSE(Create(*missing));

  QFile junk(dir_.filePath("libjunk.so"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a library");
  junk.close();
  auto unloadable = Make({}, junk.fileName());
  EXPECT_FALSE(Create(*unloadable));

  qputenv("TOVRIN_TEST_ENTRY", "fail");
  auto failing = Make();
  EXPECT_FALSE(Create(*failing));
  // The entry logs "started" before it fails, so a count of 1 shows that only the third window got
  // as far as running it.
  EXPECT_EQ(CountLines(log_, "started"), 1);
}

TEST_F(HostWindowTest, ScreenLockIsSentWithItsState) {
  auto window = Make();
  ASSERT_TRUE(Create(*window));
  window->NotifyScreenLock(true);
  window->NotifyScreenLock(false);
  // Waits for both lines before looking at their order: true was sent first and must be logged
  // first.
  ASSERT_TRUE(PumpUntil([&] { return CountLines(log_, "screenLock") == 2; }));
  const QStringList lines = ReadLines(log_).filter("screenLock");
  EXPECT_EQ(lines[0], R"(screenLock [{"bool":true}])");
  EXPECT_EQ(lines[1], R"(screenLock [{"bool":false}])");
}

TEST_F(HostWindowTest, EndSessionWaitsForTheAnswerWithinItsBudget) {
  auto window = Make();
  ASSERT_TRUE(Create(*window));

  // With no mode set, the module replies from within its handler.
  EXPECT_EQ(window->NotifyEndSession(true), EndSessionWait::Answered);
  EXPECT_TRUE(Logged(R"(endSession [{"map":{"closeApp":{"bool":true}}}])"));

  // A late answer inside the budget ends the wait.
  qputenv("TOVRIN_TEST_END_SESSION", "late:50");
  // The reply comes from a 50 ms timer in the module, so the loop has to run during the wait. The
  // budget of 20000 ms is far larger, to keep a slow machine from giving up first.
  window->SetEndSessionWaitMs(20000);
  EXPECT_EQ(window->NotifyEndSession(false), EndSessionWait::Answered);
  EXPECT_TRUE(Logged(R"(endSession [{"map":{"closeApp":{"bool":false}}}])"));
  EXPECT_TRUE(Logged("endSession answered"));

  // No answer: the host gives up at the end of its budget.
  qputenv("TOVRIN_TEST_END_SESSION", "never");
  window->SetEndSessionWaitMs(100);
  EXPECT_EQ(window->NotifyEndSession(false), EndSessionWait::GaveUp);

  // An answer after the host gave up only lands in the shared flag.
  QFile::remove(log_);
  qputenv("TOVRIN_TEST_END_SESSION", "late:200");
  // The wait ends after 20 ms and the reply is due after 200 ms, so it arrives when
  // NotifyEndSession() has already returned, during the pump at the end.
  window->SetEndSessionWaitMs(20);
  EXPECT_EQ(window->NotifyEndSession(false), EndSessionWait::GaveUp);
  EXPECT_FALSE(Logged("endSession answered"));
  EXPECT_TRUE(PumpUntil([&] { return Logged("endSession answered"); }));
}

}  // namespace
}  // namespace tovrin::host
