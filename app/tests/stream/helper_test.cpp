// The launcher and the line link against a fake helper program: first lines, exits, a helper
// that ignores the end of its input, bad lines between good ones, and the copied standard error.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>

#include "app/proto/live_frames.h"
#include "app/stream/helper.h"
#include "app/stream/helper_link.h"
#include "app/tests/stream/log_capture.h"
#include "base/fake_time.h"
#include "base/qt/qt_time.h"

namespace tovrin::app {
namespace {

using testing::LogCapture;

bool spin(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

bool alive(qint64 pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

template <typename T>
struct Done {
  std::optional<T> value;
  bool finished = false;
};

template <typename T>
QCoro::Task<void> into(QCoro::Task<T> task, std::shared_ptr<Done<T>> out) {
  out->value = co_await std::move(task);
  out->finished = true;
}

struct Fixture {
  base::QtTimers timers;
  LogCapture log;

  ProcessHelperLauncher launcher(QStringList env, std::int64_t graceMs = 300, std::int64_t firstLineMs = 500) {
    ProcessHelperLauncher l(QString::fromUtf8(TOVRIN_FAKE_HELPER), timers, std::move(env));
    l.setWaits(graceMs, firstLineMs);
    return l;
  }
  std::optional<QString> runOnce(ProcessHelperLauncher& l, QStringList args) {
    auto out = std::make_shared<Done<std::optional<QString>>>();
    into(l.runOnce(std::move(args)), out);
    EXPECT_TRUE(spin([&] { return out->finished; }));
    return out->value.value_or(std::nullopt);
  }
  HelperProcessPtr start(ProcessHelperLauncher& l, QStringList args) {
    auto out = std::make_shared<Done<HelperProcessPtr>>();
    into(l.start(std::move(args)), out);
    EXPECT_TRUE(spin([&] { return out->finished; }));
    return out->value.value_or(nullptr);
  }
};

QCoro::Task<void> closeInto(HelperProcessPtr p, bool* done) {
  co_await p->close();
  *done = true;
}

TEST(HelperLauncher, RunOnceTakesTheFirstLineAndEndsTheHelper) {
  Fixture f;
  // A helper that prints one line and keeps running after its input ends: the line comes back
  // at once and the helper is killed after the grace.
  auto stays = f.launcher({"FAKE_HELPER_OUT={\"encoders\":[\"h264\"]}\nsecond\n", "FAKE_HELPER_MODE=ignore"});
  EXPECT_EQ(f.runOnce(stays, {"probe"}), QStringLiteral("{\"encoders\":[\"h264\"]}"));
  EXPECT_TRUE(spin([&] { return f.log.has(QStringLiteral("helper ignored stdin EOF; killing pid")); }));

  // Exits without output: nothing, and no warning.
  f.log.clear();
  auto silent = f.launcher({"FAKE_HELPER_MODE=exit"});
  EXPECT_EQ(f.runOnce(silent, {"probe"}), std::nullopt);
  for (const QString& l : f.log.lines())
    EXPECT_FALSE(l.startsWith(QStringLiteral("WARNING"))) << l.toStdString();

  // Hangs without output; without arguments the time-out names "helper".
  f.log.clear();
  auto hangs = f.launcher({"FAKE_HELPER_MODE=ignore"});
  EXPECT_EQ(f.runOnce(hangs, {}), std::nullopt);
  EXPECT_TRUE(f.log.has(QStringLiteral("WARNING stream.helper: helper timed out")));
  EXPECT_TRUE(spin([&] { return f.log.has(QStringLiteral("killing pid")); }));

  // A program that is not there: a warning, nothing.
  ProcessHelperLauncher missing(QStringLiteral("/nonexistent/tovrin-stream"), f.timers);
  EXPECT_EQ(f.runOnce(missing, {"probe"}), std::nullopt);
  EXPECT_TRUE(f.log.has(QStringLiteral("helper run failed: ")));
}

TEST(HelperLauncher, StartLogsTheProgramNameAndPid) {
  Fixture f;
  auto l = f.launcher({"FAKE_HELPER_MODE=eof"});
  HelperProcessPtr p = f.start(l, {"live", "--app-pid", "1"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(f.log.has(QStringLiteral("FINE stream.helper: started %1 live pid %2")
                            .arg(QFileInfo(QString::fromUtf8(TOVRIN_FAKE_HELPER)).fileName())
                            .arg(p->pid())));
  bool closed = false;
  closeInto(p, &closed);
  EXPECT_TRUE(spin([&] { return closed; }));
}

// The grace on a clock that moves only when told, so a slow machine cannot make a polite helper
// look like one that ignores its input. A helper is ended by a close or by the last owner letting
// go of it; either way it is killed only once the grace is over, and one that ends by itself in
// any time is never killed. Letting go does not wait for the helper at all.
TEST(HelperLauncher, AHelperIsKilledOnlyAfterTheGraceAndNeverWhenItEndsInTime) {
  struct Case {
    const char* mode;
    bool close;  // else dropped by its last owner
    bool killed;
  };
  const Case cases[] = {
      {"FAKE_HELPER_MODE=ignore", true, true},
      {"FAKE_HELPER_MODE=ignore", false, true},
      {"FAKE_HELPER_MODE=eof", true, false},
      {"FAKE_HELPER_MODE=eof", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.close ? " closed" : " dropped"));
    base::FakeTime time;
    LogCapture log;
    ProcessHelperLauncher l(QString::fromUtf8(TOVRIN_FAKE_HELPER), time, {QString::fromUtf8(c.mode)});
    auto out = std::make_shared<Done<HelperProcessPtr>>();
    into(l.start({"live"}), out);
    ASSERT_TRUE(spin([&] { return out->finished; }));
    HelperProcessPtr p = std::move(*out->value);
    out->value.reset();  // the test holds the only owner
    ASSERT_TRUE(p);
    const qint64 pid = p->pid();
    bool closed = false;
    if (c.close)
      closeInto(p, &closed);
    p.reset();
    EXPECT_TRUE(alive(pid)) << "nothing is killed before the grace";
    auto ended = [&] { return !alive(pid) && (!c.close || closed); };
    if (c.killed) {
      time.advance(kHelperCloseGraceMs - 1);
      EXPECT_FALSE(log.has(QStringLiteral("killing"))) << "killed before the grace";
      EXPECT_TRUE(alive(pid));
      EXPECT_FALSE(closed);
      time.advance(1);
      EXPECT_TRUE(log.has(QStringLiteral("WARNING stream.helper: helper ignored stdin EOF; killing pid %1").arg(pid)));
    }
    EXPECT_TRUE(spin(ended));
    EXPECT_EQ(log.has(QStringLiteral("killing")), c.killed);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

struct Seen {
  QStringList tags;
  int gone = 0;
  bool goneAfterLines = false;
};

std::unique_ptr<HelperLink<FromLive>> linkTo(HelperProcessPtr p, base::Timers& timers, Seen& seen) {
  return std::make_unique<HelperLink<FromLive>>(
      p, timers,
      [&seen] {
        ++seen.gone;
        seen.goneAfterLines = !seen.tags.isEmpty();
      },
      [&seen](const FromLive& m) { seen.tags << m.tag(); });
}

TEST(HelperLink, DeliversEveryGoodLineBeforeGoneAndDropsTheRest) {
  Fixture f;
  // Good lines with each kind of line end, between an array, plain text, a line that is not
  // UTF-8 and a known tag of the wrong shape.
  const QString out = QStringLiteral(
      "{\"t\":\"state\",\"d\":{\"state\":\"starting\"}}\r\n"
      "[1,2]\n"
      "not json\n"
      "{\"t\":\"error\",\"d\":{\"message\":\"~\"}}\n"
      "{\"t\":\"state\",\"d\":{\"state\":7}}\n"
      "{\"t\":\"error\",\"d\":{\"message\":\"x\"}}\r"
      "{\"t\":\"state\",\"d\":{\"state\":\"live\"}}");
  const QStringList env{QStringLiteral("FAKE_HELPER_OUT=") + out, QStringLiteral("FAKE_HELPER_CODE=3")};
  auto l = f.launcher(env);
  HelperProcessPtr p = f.start(l, {"live"});
  ASSERT_TRUE(p);
  Seen seen;
  auto link = linkTo(p, f.timers, seen);
  ASSERT_TRUE(spin([&] { return seen.gone > 0; }));
  EXPECT_EQ(seen.tags, (QStringList{"state", "error", "state"}));
  EXPECT_EQ(seen.gone, 1);
  EXPECT_TRUE(seen.goneAfterLines);
  EXPECT_TRUE(f.log.has(QStringLiteral("FINE stream.helper: helper line not understood: ")));
  EXPECT_TRUE(f.log.has(QStringLiteral("live stdout: malformed UTF-8")));
  // No line was logged whole.
  EXPECT_FALSE(f.log.has(QStringLiteral("not json")));
  spin([] { return false; }, 100);
  EXPECT_EQ(seen.gone, 1);
}

TEST(HelperLink, DetachStopsCallbacksAndSendAfterExitIsOnlyLogged) {
  Fixture f;
  auto l = f.launcher({"FAKE_HELPER_MODE=eof"});
  HelperProcessPtr p = f.start(l, {"live"});
  Seen seen;
  auto link = linkTo(p, f.timers, seen);
  link->detach();
  bool closed = false;
  closeInto(p, &closed);
  ASSERT_TRUE(spin([&] { return closed; }));
  spin([] { return false; }, 1200);
  EXPECT_EQ(seen.gone, 0);
  link->send(Json{{"t", "stop"}});
  EXPECT_TRUE(f.log.has(QStringLiteral("FINE stream.helper: stdin write failed: ")));
}

TEST(HelperLink, SendsOneLinePerObject) {
  Fixture f;
  auto l = f.launcher({"FAKE_HELPER_MODE=echo"});
  HelperProcessPtr p = f.start(l, {"live"});
  Seen seen;
  auto link = linkTo(p, f.timers, seen);
  link->send(Json{{"t", "error"}, {"d", {{"message", "a\nb"}}}});
  link->send(Json{{"t", "state"}, {"d", {{"state", "live"}}}});
  ASSERT_TRUE(spin([&] { return seen.tags.size() == 2; }));
  EXPECT_EQ(seen.tags, (QStringList{"error", "state"}));
  bool closed = false;
  [](HelperLink<FromLive>* k, bool* done) -> QCoro::Task<void> {
    co_await k->close();
    *done = true;
  }(link.get(), &closed);
  ASSERT_TRUE(spin([&] { return closed; }));
  EXPECT_EQ(seen.gone, 0);  // closed by its owner: detached first
}

TEST(HelperLauncher, StandardErrorIsLoggedFineWithTokensMasked) {
  Fixture f;
  const QString jwt = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlc2lnbmF0dXJl");
  auto l = f.launcher({QStringLiteral("FAKE_HELPER_ERR=live: joined\nlive: token=") + jwt + QStringLiteral("\n")});
  HelperProcessPtr p = f.start(l, {"live"});
  auto link = std::make_unique<HelperLink<FromLive>>(
      p, f.timers, [] {}, [](const FromLive&) {});
  ASSERT_TRUE(spin([&] { return f.log.has(QStringLiteral("live: live: token=")); }));
  EXPECT_TRUE(f.log.has(QStringLiteral("FINE stream.helper: live: live: joined")));
  EXPECT_FALSE(f.log.has(jwt));
}

// A line of the helper's standard error as long as the environment lets the fake write: logged
// cut, with its start.
TEST(HelperLauncher, AHugeStandardErrorLineIsLoggedCut) {
  Fixture f;
  const QString huge = QStringLiteral("live: ") + QString(100'000, QLatin1Char('x'));
  auto l = f.launcher({QStringLiteral("FAKE_HELPER_ERR=") + huge + QStringLiteral("\n")});
  HelperProcessPtr p = f.start(l, {"live"});
  auto link = std::make_unique<HelperLink<FromLive>>(
      p, f.timers, [] {}, [](const FromLive&) {});
  ASSERT_TRUE(spin([&] { return f.log.has(QStringLiteral("live: live: xxx")); }));
  for (const QString& line : f.log.lines()) {
    if (line.contains(QStringLiteral("live: live: "))) {
      EXPECT_LT(line.size(), 300) << "logged whole: " << line.size() << " characters";
      EXPECT_TRUE(line.endsWith(QChar(0x2026)));
    }
  }
}

// A running helper's reports are small: a line past their bound is dropped as it arrives, before
// it is ever read as JSON, and the next line still counts. Only a source list may be long.
TEST(HelperLauncher, ARunningHelpersOverlongLineIsDroppedAndASourceListMayBeLong) {
  Fixture f;
  const QString flood = QStringLiteral("{\"t\":\"stats\",\"d\":{\"codec\":\"") + QString(100'000, QLatin1Char('x')) +
                        QStringLiteral("\"}}");
  auto l = f.launcher({QStringLiteral("FAKE_HELPER_OUT=") + flood +
                       QStringLiteral("\n{\"t\":\"state\",\"d\":{\"state\":\"live\"}}\n")});
  HelperProcessPtr p = f.start(l, {"live"});
  ASSERT_TRUE(p);
  QStringList seen;
  bool ended = false;
  p->subscribe([&](const QString& line) { seen << line.left(40); }, [&] { ended = true; });
  ASSERT_TRUE(spin([&] { return ended; }));
  EXPECT_EQ(seen, QStringList{QStringLiteral("{\"t\":\"state\",\"d\":{\"state\":\"live\"}}")});
  EXPECT_TRUE(f.log.has(QStringLiteral("live stdout: line too long")));

  const QString sources =
      QStringLiteral("{\"sources\":[],\"pad\":\"") + QString(100'000, QLatin1Char('x')) + QStringLiteral("\"}");
  auto s = f.launcher({QStringLiteral("FAKE_HELPER_OUT=") + sources + QStringLiteral("\n")});
  const auto line = f.runOnce(s, {"sources"});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), sources.size());
}

TEST(LineSplitter, DropsOverlongLinesAndKeepsLineEndsApart) {
  LineSplitter s(8);
  QStringList lines;
  QStringList bad;
  auto onLine = [&](const QString& l) { lines << l; };
  auto onBad = [&](const QString& b) { bad << b; };
  s.feed("short\r", onLine, onBad);
  s.feed("\nmuch too long here\nok\r\r", onLine, onBad);
  s.feed("tail", onLine, onBad);
  s.finish(onLine, onBad);
  EXPECT_EQ(lines, (QStringList{"short", "ok", "", "tail"}));
  EXPECT_EQ(bad, (QStringList{"line too long"}));
}

}  // namespace
}  // namespace tovrin::app
