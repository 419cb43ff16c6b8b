/*
 * Tests the path from mixer snapshots to log lines and events, with hand-built endpoints and
 * sessions in place of a sound system. The text functions, AudioWatch and LevelTrail are fed
 * directly, with made-up tick times where they take one. AudioWatchLoop runs on FakeTime and reads
 * from HeldSource, so each tick happens inside advance() and a read can be kept waiting across a
 * stop. Logs collects what the loop writes, and the tests count those lines by level and
 * beginning.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <coroutine>
#include <limits>
#include <mutex>

#include "app/diag/logger.h"
#include "app/voice/audio_watch.h"
#include "app/voice/describe_mixer.h"
#include "app/voice/level_trail.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// The process id that the tests pass as the program's own; sessions with it are marked "(me)" in
// the texts.
constexpr std::int64_t kApp = 100;

MixerSession session(std::int64_t pid, QString name, double peak, MixerSessionState state = MixerSessionState::active) {
  MixerSession s;
  s.pid = pid;
  s.name = std::move(name);
  s.state = state;
  s.peak = peak;
  return s;
}

MixerEndpoint endpoint(QString id, QString name, std::vector<MixerSession> sessions, bool console = false,
                       bool comm = false) {
  MixerEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.consoleDefault = console;
  e.commDefault = comm;
  e.sessions = std::move(sessions);
  e.masterVolume = 0.64;
  // Turns decibels back into a linear peak, about 0.067, so that the texts show exactly "mix -23.5
  // dB".
  e.peak = std::pow(10.0, -23.5 / 20.0);
  return e;
}

class Logs {
 public:
  explicit Logs(QString logger) : logger_(std::move(logger)) {
    // The loop logs repeated read failures at fine, so the level must let those through to be
    // counted.
    LogRoot::instance().setLevel(LogLevel::fine);
    // The listener holds this, so the destructor has to cancel it before the members go away.
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      if (r.loggerName == logger_) {
        std::lock_guard lock(mutex_);
        lines_.push_back({r.level, r.message});
      }
    });
  }
  ~Logs() { LogRoot::instance().cancel(id_); }
  QStringList messages() {
    std::lock_guard lock(mutex_);
    QStringList out;
    for (const auto& l : lines_) {
      out << l.second;
    }
    return out;
  }
  // The level must be equal, not just at least as high: a fine record is not counted as info.
  int count(LogLevel level, const QString& start) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(
        lines_.begin(), lines_.end(), [&](const auto& l) { return l.first == level && l.second.startsWith(start); }));
  }

 private:
  QString logger_;
  LogRoot::Subscription id_;
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, QString>> lines_;
};

TEST(DescribeMixer, LevelsAndEndpointLines) {
  struct Case {
    double peak;
    const char* text;
  };
  // The scale is 20 * log10(peak): 0.5 gives -6.02, shown as -6.0. The floor is -120, so 1e-9,
  // which would be -180, and 0.0, which has no logarithm, both end there.
  const Case cases[] = {{0.0, "-120.0"},
                        {1.0, "0.0"},
                        {0.5, "-6.0"},
                        {1e-9, "-120.0"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(peakDb(c.peak), QString::fromLatin1(c.text)) << c.peak;
  }

  MixerSession game = session(4312, "game.exe", std::pow(10.0, -25.1 / 20.0));
  // Process id 0 without a name is shown as "system".
  MixerSession system = session(0, "", 0.0, MixerSessionState::inactive);
  MixerSession me = session(kApp, "tovrin", 0.0, MixerSessionState::expired);
  me.muted = true;
  MixerEndpoint speakers = endpoint("a", "Speakers", {game, system}, true, true);
  MixerEndpoint headset = endpoint("b", "Headset", {me});
  headset.format = QStringLiteral("48000 Hz 2 ch 32 bit");
  MixerEndpoint empty = endpoint("c", "HDMI", {});
  const QStringList lines = describeMixer({speakers, headset, empty}, kApp);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], QStringLiteral("Speakers [console-default comm-default] master 64% mix -23.5 dB: game.exe#4312 "
                                     "active -25.1 dB vol 100%; system#0 inactive -120.0 dB vol 100%"));
  EXPECT_EQ(lines[1],
            QStringLiteral("Headset [] 48000 Hz 2 ch 32 bit master 64% mix -23.5 dB: tovrin#100 (me) expired -120.0 dB "
                           "vol 100% muted"));
  // Without a format the text goes straight from the flags to the master volume, and an endpoint
  // without sessions still gets its line.
  EXPECT_EQ(lines[2], QStringLiteral("HDMI [] master 64% mix -23.5 dB: no sessions"));

  // What the sound server hands over reaches the log defused: control characters escaped,
  // token-shaped text hidden, unreadable numbers written as such.
  MixerSession odd = session(7, QStringLiteral("bad\x1b[2Jname"), 0.0, MixerSessionState::inactive);
  odd.volume = std::numeric_limits<double>::quiet_NaN();
  MixerEndpoint tokened = endpoint("d", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", {odd});
  tokened.masterVolume = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(describeMixer({tokened}, kApp),
            QStringList({QStringLiteral("\u2026 [] master NaN% mix -23.5 dB: bad\\x1b[2Jname#7 inactive -120.0 dB "
                                        "vol NaN%")}));
  // Times are cut to whole seconds, not rounded: 2999 ms becomes "silent 2 s".
  AudioWatchEvent event{QStringLiteral("game\n.exe"), 9, QStringLiteral("Line\rOut"), 4000, 2999};
  EXPECT_EQ(event.toString(),
            QStringLiteral("game\\x0a.exe#9 on Line\\x0dOut went quiet after playing 4 s, silent 2 s"));
}

TEST(DescribeMixer, DeviceChanges) {
  MixerEndpoint speakers = endpoint("a", "Speakers", {}, true, true);
  MixerEndpoint headset = endpoint("b", "Headset", {});
  MixerEndpoint headsetDefault = endpoint("b", "Headset", {}, true, false);
  headsetDefault.format = QStringLiteral("44100 Hz 2 ch 16 bit");
  MixerEndpoint speakersComm = endpoint("a", "Speakers", {}, false, true);
  // The communications default stays with Speakers and so gives no line. The old format was empty,
  // which leaves two spaces before the arrow.
  EXPECT_EQ(describeDeviceChanges({speakers, headset}, {speakersComm, headsetDefault}),
            QStringList({QStringLiteral("device change: Headset format  -> 44100 Hz 2 ch 16 bit"),
                         QStringLiteral("device change: default playback device Speakers -> Headset")}));
  // With no default left the new side reads "none". The order is part of the expectation:
  // defaults, then what appeared, then what is gone.
  EXPECT_EQ(
      describeDeviceChanges({speakers}, {headset}),
      QStringList({QStringLiteral("device change: default playback device Speakers -> none"),
                   QStringLiteral("device change: default communications device Speakers -> none"),
                   QStringLiteral("device change: Headset appeared"), QStringLiteral("device change: Speakers gone")}));
  EXPECT_TRUE(describeDeviceChanges({speakers, headset}, {speakers, headset}).isEmpty());
}

TEST(AudioWatch, AGameThatPlayedAndWentQuietGivesOneEvent) {
  // The same with a second, paused stream of the game on that speaker: still one program.
  for (const bool secondStream : {false, true}) {
    SCOPED_TRACE(secondStream);
    AudioWatch watch(kApp);
    // The second stream has the same process id but is inactive at level 0; it must neither hide
    // the loud stream nor cause an event of its own.
    const auto snap = [secondStream](double peak) {
      std::vector<MixerSession> sessions{session(4312, "game.exe", peak)};
      if (secondStream) {
        sessions.push_back(session(4312, "game.exe", 0.0, MixerSessionState::inactive));
      }
      return MixerSnapshot{endpoint("a", "Speakers", sessions)};
    };
    std::int64_t t = 0;
    // Loud ticks come at 0 to 4000 ms, which is the "playing 4 s" of the event.
    for (int i = 0; i < 5; ++i, t += 1000) {
      EXPECT_TRUE(watch.feed(snap(0.2), t).empty());
    }
    // 0.001 is -60 dB, so quiet does not mean exactly zero. Quiet ticks start at 5000 ms; the
    // third, at 7000, gives the event with 7000 - 5000 = 2 s of silence, and the later ones must
    // not repeat it.
    for (int i = 0; i < 6; ++i, t += 1000) {
      auto events = watch.feed(snap(0.001), t);
      if (i == 2) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].toString(),
                  QStringLiteral("game.exe#4312 on Speakers went quiet after playing 4 s, silent 2 s"));
      } else {
        EXPECT_TRUE(events.empty()) << i;
      }
    }
  }
}

TEST(AudioWatch, ShortRunsOwnProcessesAndGoneSessions) {
  // Two loud ticks are not playing.
  AudioWatch shortRun(kApp);
  const auto snap = [](std::vector<MixerSession> s) { return MixerSnapshot{endpoint("a", "Speakers", std::move(s))}; };
  std::int64_t t = 0;
  // The clock runs on through all three parts: this one uses 1000 to 6000 ms, and the next starts
  // at 7000 with a fresh AudioWatch.
  for (double peak : {0.2, 0.2, 0.0, 0.0, 0.0, 0.0}) {
    EXPECT_TRUE(shortRun.feed(snap({session(7, "app", peak)}), t += 1000).empty());
  }
  // Own, Tovrin-named and system sessions are never tracked.
  AudioWatch own(kApp);
  // Three loud ticks are enough to count as playing, as the last part shows, so the missing event
  // here comes from who owns the sessions.
  for (double peak : {0.2, 0.2, 0.2, 0.0, 0.0, 0.0}) {
    EXPECT_TRUE(
        own.feed(snap({session(kApp, "x", peak), session(8, "TovrinHelper", peak), session(0, "", peak)}), t += 1000)
            .empty());
  }
  // A played session that disappears gives its event after three ticks.
  AudioWatch gone(kApp);
  for (int i = 0; i < 3; ++i) {
    gone.feed(snap({session(9, "game", 0.3)}), t += 1000);
  }
  // A session missing from the snapshot counts as quiet, so the first two empty ticks only bring
  // the count nearer to three.
  EXPECT_TRUE(gone.feed(snap({}), t += 1000).empty());
  EXPECT_TRUE(gone.feed(snap({}), t += 1000).empty());
  const auto events = gone.feed(snap({}), t += 1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pid, 9);
  EXPECT_EQ(events[0].name, QStringLiteral("game"));
}

TEST(LevelTrail, SummaryEveryTenthSnapshotAndMovesOfTenDecibels) {
  LevelTrail trail(kApp);
  const auto snap = [](double peak) {
    return MixerSnapshot{endpoint("a", "Speakers", {session(4312, "game.exe", peak), session(kApp, "tovrin", 0.0)})};
  };
  // Not even the first sight of a session gives a line; the trail stays silent until the tenth
  // snapshot.
  for (int i = 1; i < 10; ++i) {
    EXPECT_TRUE(trail.feed(snap(0.1)).isEmpty()) << i;
  }
  EXPECT_EQ(
      trail.feed(snap(0.1)),
      QStringList({QStringLiteral("levels Speakers mix -23.5 dB: game.exe#4312 -20.0 dB; tovrin#100 (me) -120.0 dB")}));
  // 9 dB quieter: nothing; silent: one line, then nothing more.
  EXPECT_TRUE(trail.feed(snap(std::pow(10.0, -29.0 / 20.0))).isEmpty());
  // The move is measured from the last level written, -20.0, and not from the -29 of the snapshot
  // before, which was never logged.
  EXPECT_EQ(trail.feed(snap(0.0)),
            QStringList({QStringLiteral("level game.exe#4312 on Speakers: -20.0 -> -120.0 dB")}));
  EXPECT_TRUE(trail.feed(snap(0.0)).isEmpty());
}

// A snapshot source the test answers by hand, so a read can be held across a stop.
class HeldSource {
 public:
  // With hold off the read goes on without suspending, so it finishes inside the call. With hold
  // on the coroutine is parked in waiting until release() resumes it.
  struct Awaiter {
    HeldSource* source;
    bool await_ready() const noexcept { return !source->hold; }
    void await_suspend(std::coroutine_handle<> h) { source->waiting.push_back(h); }
    void await_resume() const noexcept {}
  };
  QCoro::Task<MixerSnapshot> read() {
    // Counted before the wait, so a held read already shows in reads.
    ++reads;
    co_await Awaiter{this};
    if (fail) {
      throw std::logic_error("no native library");
    }
    // Copied only after the wait: a held read returns the snapshot as it is at release, not as it
    // was when the read began.
    co_return snapshot;
  }
  void release() {
    // Lowered before anything resumes, so that reads started by a resumed coroutine pass straight
    // through.
    hold = false;
    // The list is emptied first, because a resumed coroutine may add to waiting while this loop
    // runs.
    for (auto h : std::exchange(waiting, {})) {
      h.resume();
    }
  }
  MixerSnapshot snapshot;
  bool hold = false;
  bool fail = false;
  int reads = 0;
  std::vector<std::coroutine_handle<>> waiting;
};

// Lets a test start a stop without waiting for it and see from the flag when it has finished. Both
// references must outlive the task.
QCoro::Task<void> stopAndMark(AudioWatchLoop& loop, bool& stopped) {
  co_await loop.stop();
  stopped = true;
}

TEST(AudioWatchLoop, BaselineDeviceChangesAndTheLastDump) {
  Logs logs(QStringLiteral("audio.watch"));
  base::FakeTime time;
  HeldSource source;
  source.snapshot = {endpoint("a", "Speakers", {session(4312, "game.exe", 0.2)}, true, true)};
  std::vector<MixerSnapshot> handed;
  AudioWatchLoop loop(
      kApp, [&] { return source.read(); },
      [] { return []() -> QCoro::Task<QString> { co_return QStringLiteral("game.exe"); }(); }, time, time);
  // Has to be set before start(): the source is not held, so the baseline read finishes inside
  // start() and is handed over there.
  loop.setOnMixer([&](const MixerSnapshot& s) { handed.push_back(s); });
  loop.start();
  EXPECT_TRUE(loop.running());
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("mixer (baseline):")), 1);
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("  Speakers [console-default comm-default]")), 1);
  // The baseline has nothing to be compared with, so its endpoints are not reported as changes.
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("device change: ")), 0);
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("foreground: game.exe")), 1);

  source.snapshot = {endpoint("a", "Speakers", {}, false, true), endpoint("b", "Headset", {}, true, false)};
  time.advance(1000);
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("device change: default playback device Speakers -> Headset")),
            1);
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("device change: Headset appeared")), 1);
  // One from the baseline and one from the tick.
  EXPECT_EQ(handed.size(), 2u);

  // A tick's read still waiting at stop: its snapshot is dropped, stop's own read logs "last".
  source.hold = true;
  time.advance(1000);
  // Baseline, first tick and the tick now waiting.
  ASSERT_EQ(source.reads, 3);
  bool stopped = false;
  auto stopping = stopAndMark(loop, stopped);
  // The loop counts as stopped at once, although the stop itself cannot finish before the held
  // read is released.
  EXPECT_FALSE(loop.running());
  source.release();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("mixer (last):")), 1);
  time.advance(5000);
  // Only the read made by stop() was added; five more seconds bring no tick.
  EXPECT_EQ(source.reads, 4);
}

// One loop serves the sessions of the run: a session that ends after the next one opened
// takes neither the new one's feed nor its running loop with it.
TEST(AudioWatchLoop, AnEarlierOwnerNeitherClearsTheFeedNorStopsTheLoopOfTheNext) {
  base::FakeTime time;
  HeldSource source;
  AudioWatchLoop loop(
      kApp, [&] { return source.read(); }, {}, time, time);
  int old = 0;
  int fresh = 0;
  // Only the addresses of these two are passed, as marks of the owner; their values play no part.
  const int first = 1;
  const int second = 2;
  loop.setOnMixer([&](const MixerSnapshot&) { ++old; }, &first);
  loop.start(&first);
  loop.setOnMixer([&](const MixerSnapshot&) { ++fresh; }, &second);
  // Starting a running loop passes it to the new owner without a second baseline; otherwise fresh
  // would be 2 after the one tick below.
  loop.start(&second);
  loop.clearOnMixer(&first);
  auto notMine = loop.stop(&first);
  EXPECT_TRUE(loop.running());
  time.advance(1000);
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(old, 1) << "only the baseline tick went to the first owner";

  // The same two calls with the current owner's mark do take effect, so the next second leaves
  // fresh at 1.
  loop.clearOnMixer(&second);
  auto mine = loop.stop(&second);
  EXPECT_FALSE(loop.running());
  time.advance(1000);
  EXPECT_EQ(fresh, 1);
}

TEST(AudioWatchLoop, OnlyTheFirstFailedReadIsLoggedAtInfo) {
  Logs logs(QStringLiteral("audio.watch"));
  base::FakeTime time;
  HeldSource source;
  source.fail = true;
  AudioWatchLoop loop(
      kApp, [&] { return source.read(); }, {}, time, time);
  loop.start();
  // Three ticks follow the failed read of start(), so the loop keeps trying: four failures, the
  // first at info and three at fine.
  time.advance(3000);
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("mixer not read: no native library")), 1);
  EXPECT_EQ(logs.count(LogLevel::fine, QStringLiteral("mixer not read: no native library")), 3);
  // A failed read leaves no dump behind, not even an empty baseline.
  EXPECT_EQ(logs.count(LogLevel::info, QStringLiteral("mixer (")), 0);
}

}  // namespace
}  // namespace tovrin::app
