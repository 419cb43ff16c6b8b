/*
 * Drives SetupCheck from start to result, skip or destruction with fake audio and a fake clock.
 * Rig wires the check to both and collects what it hands out through its callbacks: picks,
 * recorded changes, reports and the finish count. A test usually starts the check, sets the probe
 * readings and moves the clock, so that the check sees those readings on its own timers.
 * SlowHealthIo can hold a probe start or a mute write open, which lets a test skip or destroy the
 * check while a call is still under way.
 */
#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/setup/setup_check.h"
#include "app/tests/voice/health_fake_io.h"
#include "app/tests/voice/manual_answer.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::FakeHealthIo;
using testing::ManualAnswer;
using testing::WriteMode;

// Probe starts and mute writes that can be held until the test answers them, as the library's
// device worker may take its time.
class SlowHealthIo : public FakeHealthIo {
 public:
  // The flags are looked at when a call begins; clearing one later does not release a call that is
  // already waiting for its answer.
  bool holdProbe = false;
  bool holdWrites = false;
  ManualAnswer<bool> probeAnswer;
  ManualAnswer<bool> writeAnswer;

  QCoro::Task<std::vector<ProbeLevel>> probeStart(bool bluetooth, QStringList exclude) override {
    if (holdProbe) {
      QCoro::Task<bool> answered = probeAnswer.wait();
      // Just the arrival of the answer matters, its value is dropped. The base call comes
      // afterwards, so while the start is held the underlying fake has not been asked to start.
      co_await std::move(answered);
    }
    QCoro::Task<std::vector<ProbeLevel>> starting = FakeHealthIo::probeStart(bluetooth, exclude);
    co_return co_await std::move(starting);
  }
  QCoro::Task<void> setMute(QString id, bool muted) override {
    if (holdWrites) {
      QCoro::Task<bool> answered = writeAnswer.wait();
      co_await std::move(answered);
    }
    QCoro::Task<void> writing = FakeHealthIo::setMute(id, muted);
    co_await std::move(writing);
  }
};

// The id is taken by value, so the coroutine keeps its own copy even if the rig's default changes
// later.
QCoro::Task<std::optional<QString>> answer(std::optional<QString> id) {
  co_return id;
}

// The flag is held by reference and must outlive the returned task. It stays false when the inner
// task throws or has not ended yet.
QCoro::Task<void> runAndMark(QCoro::Task<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}

// Sound is set 800 ms above voice, so 600 ms of voice appears in a report as 1400 ms of sound.
ProbeLevel probe(QString id, int voiceMs, bool failed = false, bool onlyZeros = false) {
  ProbeLevel l;
  l.id = id;
  l.name = id + QStringLiteral(" Mic");
  l.voiceMs = voiceMs;
  l.soundMs = voiceMs + 800;
  l.failed = failed;
  l.onlyZeros = onlyZeros;
  return l;
}

struct Report {
  QString name;
  QString message;
  QStringList lines;
};

// The callbacks capture the rig's address, so a rig has to stay where it was built. Tests change
// the fake's state directly and the check sees it at its next read.
struct Rig {
  std::shared_ptr<SlowHealthIo> io = std::make_shared<SlowHealthIo>();
  base::FakeTime time;
  std::optional<QString> defaultMic = QStringLiteral("def");
  std::optional<QString> defaultSpeaker = QStringLiteral("spk");
  int finished = 0;
  std::vector<WindowsChange> changes;
  std::vector<Report> reports;
  std::vector<std::optional<QString>> picks;
  std::unique_ptr<SetupCheck> check;

  Rig() {
    io->endpoints[QStringLiteral("def")] = FakeHealthIo::device(QStringLiteral("def"), QStringLiteral("Built-in"));
    io->endpoints[QStringLiteral("spk")] = FakeHealthIo::device(QStringLiteral("spk"), QStringLiteral("Speakers"));
    // Both microphones start with no voice, so a test that sets no readings ends in heardNothing.
    io->probeMics = {probe(QStringLiteral("def"), 0), probe(QStringLiteral("usb"), 0)};
    SetupCheckDeps d;
    d.onFinish = [this] { ++finished; };
    d.io = io;
    d.onChange = [this](const WindowsChange& c) { changes.push_back(c); };
    d.onReport = [this](const QString& n, const QString& m, const QStringList& l) { reports.push_back({n, m, l}); };
    d.onPick = [this](const std::optional<QString>& id) { picks.push_back(id); };
    // The lookups read the members at each call, not a copy made when the rig was built.
    d.inputLookup = [this] { return answer(defaultMic); };
    d.outputLookup = [this] { return answer(defaultSpeaker); };
    // One object serves as clock and timer source, so the time the check reads agrees with the
    // moment its timers fire.
    d.clock = &time;
    d.timers = &time;
    check = std::make_unique<SetupCheck>(d);
  }
  ~Rig() {
    // The check goes first; then ten seconds of fake time let leftover timers fire while the
    // members their callbacks use still exist.
    check.reset();
    time.advance(10000);
  }
  int stepsUntilDone() {
    int steps = 0;
    // The cap of 200 steps is 40 s of fake time, so a check that never stops listening fails an
    // expectation instead of hanging the test.
    while (check->step() == SetupStep::listening && steps < 200) {
      time.advance(200);
      ++steps;
    }
    return steps;
  }
  // Gives the task up to 100 steps of 100 ms, ten seconds in all; a task that ends at once leaves
  // the clock untouched. The assertion at the end leaves just this helper, so the calling test
  // still goes on after a failure.
  void run(QCoro::Task<void> task) {
    bool done = false;
    auto waiter = runAndMark(std::move(task), done);
    for (int i = 0; i < 100 && !done; ++i) {
      time.advance(100);
    }
    ASSERT_TRUE(done);
  }
};

TEST(PickMic, TheDefaultWhenItHeardTheUserElseTheOneThatHeardMost) {
  const std::optional<QString> def = QStringLiteral("def");
  struct Case {
    const char* what;
    std::vector<ProbeLevel> levels;
    std::optional<MicPick> pick;
  };
  // A pick without an id means staying on the system default, which is why the default's 600 ms
  // wins over 3000 ms. In the second case its 100 ms is below the 500 ms needed, so the most voice
  // decides.
  const Case cases[] = {
      {"default at 600 ms keeps the default",
       {probe("usb", 3000), probe("def", 600)},
       MicPick{std::nullopt, QStringLiteral("def Mic")}},
      {"900 and 1500 ms pick the 1500",
       {probe("def", 100), probe("a", 900), probe("b", 1500)},
       MicPick{QStringLiteral("b"), QStringLiteral("b Mic")}},
      {"a failed one never",
       {probe("a", 5000, true), probe("b", 700)},
       MicPick{QStringLiteral("b"), QStringLiteral("b Mic")}},
      {"under 500 ms nobody", {probe("def", 499), probe("a", 499)}, std::nullopt},
      {"equal voice keeps probe order",
       {probe("a", 800), probe("b", 800)},
       MicPick{QStringLiteral("a"), QStringLiteral("a Mic")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickMic(c.levels, def), c.pick) << c.what;
  }
}

TEST(SetupCheck, ListeningEndsTwoSecondsAfterASecondOfVoiceOrAfterFifteenSeconds) {
  Rig early;
  early.run(early.check->start());
  ASSERT_EQ(early.check->step(), SetupStep::listening);
  int steps = 0;
  while (early.check->step() == SetupStep::listening && steps < 200) {
    ++steps;
    // The USB microphone first has a second of voice at the sixth step (1200 ms).
    early.io->probeReadings = {probe(QStringLiteral("def"), 0),
                               probe(QStringLiteral("usb"), steps < 6 ? 150 * steps : 1200)};
    early.io->probeReadings[1].name.clear();  // another caller's probe took the name table
    early.time.advance(200);
  }
  // Voice is 750 ms at step 5 and jumps to 1200 ms at step 6, which is 1200 ms on the clock. Two
  // more seconds make 3200 ms, or 16 steps of 200 ms.
  EXPECT_EQ(steps, 16);
  EXPECT_EQ(early.check->step(), SetupStep::result);
  EXPECT_EQ(early.picks, std::vector<std::optional<QString>>{QStringLiteral("usb")});
  // The readings arrived without a name, so this one must have been kept from the start of the
  // probe.
  EXPECT_EQ(early.check->levels()[1].name, QStringLiteral("usb Mic"));
  ASSERT_EQ(early.reports.size(), 1u);
  EXPECT_EQ(early.reports[0].name, QStringLiteral("picked"));
  EXPECT_EQ(early.reports[0].message, QStringLiteral("setup check: usb Mic (saved)"));
  const auto en = lookupAppLocalizations(QStringLiteral("en"));
  EXPECT_EQ((*early.check->resultLine())(*en), QStringLiteral("Using usb Mic. Friends will hear you."));

  Rig late;
  late.run(late.check->start());
  // Neither microphone reaches a second of voice, so the time limit ends the listening: 15000 /
  // 200 = 75 steps. The default has more than 500 ms and is kept although usb heard more.
  late.io->probeReadings = {probe(QStringLiteral("def"), 600), probe(QStringLiteral("usb"), 900)};
  EXPECT_EQ(late.stepsUntilDone(), 75);
  EXPECT_EQ(late.picks, std::vector<std::optional<QString>>{std::nullopt});
  EXPECT_EQ(late.reports[0].message, QStringLiteral("setup check: def Mic (System default)"));
  EXPECT_EQ(late.reports[0].lines, QStringList({QStringLiteral("def Mic: voice 600 ms, sound 1400 ms"),
                                                QStringLiteral("usb Mic: voice 900 ms, sound 1700 ms")}));
}

TEST(SetupCheck, HeardNothingWithBlockedConsentShowsTheBlockedLine) {
  Rig rig;
  rig.io->consentNow.desktopApps = QStringLiteral("Deny");
  rig.run(rig.check->start());
  // Neither microphone gives usable sound: one delivers nothing but zeros and the other failed.
  rig.io->probeReadings = {probe(QStringLiteral("def"), 0, false, true), probe(QStringLiteral("usb"), 0, true)};
  rig.stepsUntilDone();
  EXPECT_EQ(rig.check->step(), SetupStep::heardNothing);
  ASSERT_EQ(rig.check->items().size(), 1u);
  const auto en = lookupAppLocalizations(QStringLiteral("en"));
  EXPECT_EQ(
      rig.check->items()[0].text(*en),
      QStringLiteral("The system is blocking Tovrin from your microphone (Let desktop apps access your microphone)."));
  EXPECT_EQ((*rig.check->items()[0].fixLabel)(*en), QStringLiteral("Open system settings"));
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0].message, QStringLiteral("setup check: heard nothing"));
  // The two probed microphones account for the first two lines; the state of the default
  // microphone and the consent values follow. A consent value that is not set is printed as a
  // dash.
  EXPECT_EQ(rig.reports[0].lines.size(), 4);
  EXPECT_EQ(rig.reports[0].lines[2], QStringLiteral("microphone: Built-in: on, 100 %, peak 0.100"));
  EXPECT_EQ(rig.reports[0].lines[3], QStringLiteral("consent: this app -, desktop apps Deny, apps -, device -"));
  rig.run(rig.check->fixItem(rig.check->items()[0]));
  EXPECT_EQ(rig.io->pages, std::vector<SystemPage>{SystemPage::micPrivacy});
  // The fix opened a settings page and altered nothing itself, so there is no change to record for
  // a later undo.
  EXPECT_TRUE(rig.changes.empty());
}

TEST(SetupCheck, AnEmptyProbeOrAFailedStartHearsNothingAtOnce) {
  for (const bool fails : {false, true}) {
    Rig rig;
    rig.io->probeMics.clear();
    rig.io->probeFails = fails;
    // run grants at most ten seconds, less than the fifteen-second limit, so heardNothing here
    // cannot come from listening to the end.
    rig.run(rig.check->start());
    EXPECT_EQ(rig.check->step(), SetupStep::heardNothing) << fails;
    EXPECT_EQ(rig.reports.size(), 1u);
  }
}

TEST(SetupCheck, FixesRecordTheirChangeAndReadAgainKeepingDismissedLines) {
  Rig rig;
  // A level of 0.01 is already reported as micVolumeZero; it need not be exactly 0.
  rig.io->endpoints[QStringLiteral("def")].volume = 0.01;
  rig.io->endpoints[QStringLiteral("spk")].muted = true;
  rig.run(rig.check->start());
  ASSERT_EQ(rig.check->items().size(), 2u);
  EXPECT_EQ(rig.check->items()[0].finding, HealthFinding::micVolumeZero);
  // Dismissing removes the line from the list, so index 0 in the next statement is the muted
  // speaker.
  rig.check->dismissItem(rig.check->items()[0]);
  rig.run(rig.check->fixItem(rig.check->items()[0]));
  ASSERT_EQ(rig.changes.size(), 1u);
  EXPECT_EQ(rig.changes[0].kind, WindowsChangeKind::speakerUnmute);
  EXPECT_EQ(rig.changes[0].label, QStringLiteral("Speakers"));
  // The microphone is still at 0.01 when the state is read again after the fix; the list is empty
  // because the dismissed line stays hidden.
  EXPECT_TRUE(rig.check->items().empty());

  Rig volume;
  volume.io->endpoints[QStringLiteral("def")].volume = 0.01;
  volume.run(volume.check->start());
  volume.run(volume.check->fixItem(volume.check->items()[0]));
  ASSERT_EQ(volume.changes.size(), 1u);
  // The record holds the exact level from before the fix, which undo needs in order to put it
  // back.
  EXPECT_EQ(volume.changes[0].before, ChangeValue(0.01));
  EXPECT_EQ(volume.changes[0].after, ChangeValue(0.75));
  EXPECT_EQ(volume.changes[0].at, volume.time.now_ms());
  EXPECT_TRUE(volume.check->items().empty());
}

TEST(SetupCheck, ATimedOutFixIsVerifiedAndRecordedWhenItLandedEvenAfterClosing) {
  struct Case {
    const char* what;
    WriteMode mode;
    bool slowWrite;
    // Disposed and destroyed after the skip, as the application controller does.
    bool gone;
    std::size_t recorded;
  };
  // A change is recorded when the write is known to have taken effect, at once or by the later
  // check. A lost or failed write leaves no record.
  const Case cases[] = {
      {"timed out and landed", WriteMode::timesOutLanded, false, false, 1},
      {"timed out and landed, check gone", WriteMode::timesOutLanded, false, true, 1},
      {"timed out and lost, check gone", WriteMode::timesOutLost, false, true, 0},
      {"failed", WriteMode::fails, false, false, 0},
      {"answered after the check was gone", WriteMode::ok, true, true, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.io->endpoints[QStringLiteral("def")].muted = true;
    rig.run(rig.check->start());
    rig.io->writeMode = c.mode;
    rig.io->holdWrites = c.slowWrite;
    bool fixed = false;
    // The fix is started but not awaited, so the lines below run while it is still in progress.
    auto fixing = runAndMark(rig.check->fixItem(rig.check->items()[0]), fixed);
    rig.check->skip();
    if (c.gone) {
      // From here the fix has to finish without the check object, yet still deliver its record
      // through the rig's callback.
      rig.check->dispose();
      rig.check.reset();
    }
    // The timed-out write is read back after 2000 ms: nothing may be recorded at 1999 and the
    // result is due one millisecond later.
    rig.time.advance(1999);
    EXPECT_TRUE(rig.changes.empty()) << c.what << ": verified before 2 s";
    rig.time.advance(1);
    if (c.slowWrite) {
      rig.io->writeAnswer.give(true);
    }
    EXPECT_TRUE(fixed) << c.what;
    ASSERT_EQ(rig.changes.size(), c.recorded) << c.what;
    if (c.recorded > 0) {
      EXPECT_EQ(rig.changes[0].kind, WindowsChangeKind::micUnmute) << c.what;
      EXPECT_EQ(rig.changes[0].device, QStringLiteral("def")) << c.what;
    }
  }
}

TEST(SetupCheck, AProbeThatAnswersAfterASkipIsStoppedEvenWhenTheCheckIsGone) {
  for (const bool gone : {false, true}) {
    Rig rig;
    rig.io->holdProbe = true;
    auto starting = rig.check->start();
    // The step is already listening while the probe start is still held, so a skip can arrive
    // before there is a probe to stop.
    ASSERT_EQ(rig.check->step(), SetupStep::listening);
    rig.check->skip();
    if (gone) {
      rig.check->dispose();
      rig.check.reset();
    }
    // Counted after the skip and the disposal, so the one extra stop below belongs to the late
    // answer alone.
    const int stops = rig.io->probeStops;
    rig.io->probeAnswer.give(true);
    EXPECT_EQ(rig.io->probeStops, stops + 1) << gone;
    // Twenty seconds is past the fifteen-second limit, so a listening loop that had started by
    // mistake would have reported by now.
    rig.time.advance(20000);
    EXPECT_TRUE(rig.reports.empty()) << gone;
    EXPECT_TRUE(rig.picks.empty()) << gone;
  }
}

TEST(SetupCheck, SkipWhileListeningStopsEverythingOnce) {
  Rig rig;
  rig.run(rig.check->start());
  ASSERT_EQ(rig.check->step(), SetupStep::listening);
  const int stops = rig.io->probeStops;
  int notified = 0;
  // Connected after the start, so the count covers just what the skip and the time after it
  // signal.
  QObject::connect(rig.check.get(), &SetupCheck::changed, [&] { ++notified; });
  rig.check->skip();
  rig.check->skip();
  EXPECT_EQ(rig.finished, 1);
  EXPECT_EQ(rig.io->probeStops, stops + 1);
  rig.time.advance(20000);
  // Skipping does not move the step on; the finish callback is the sign that the check is over.
  EXPECT_EQ(rig.check->step(), SetupStep::listening);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(rig.reports.empty());
}

TEST(SetupCheck, TryHeadsetOnlyOnceAndOnlyWithABluetoothMicrophone) {
  Rig none;
  none.run(none.check->start());
  none.stepsUntilDone();
  ASSERT_EQ(none.check->step(), SetupStep::heardNothing);
  none.run(none.check->tryHeadset());
  // Still the one probe from the start: without a Bluetooth microphone the call does nothing.
  EXPECT_EQ(none.io->probeStarts, 1);

  Rig headset;
  EndpointHealth bt = FakeHealthIo::device(QStringLiteral("bt"), QStringLiteral("Buds"));
  bt.bluetooth = true;
  // The device is added to the microphone list alone, not to the probed ones, and that is enough
  // for hasHeadset.
  headset.io->microphones = {bt};
  headset.run(headset.check->start());
  headset.stepsUntilDone();
  EXPECT_TRUE(headset.check->hasHeadset());
  headset.run(headset.check->tryHeadset());
  EXPECT_TRUE(headset.check->headsetTried());
  EXPECT_EQ(headset.io->probeStarts, 2);
  headset.stepsUntilDone();
  // The second round has ended by now, so it is the earlier try, not a running probe, that keeps
  // the count at 2.
  headset.run(headset.check->tryHeadset());
  EXPECT_EQ(headset.io->probeStarts, 2);
}

}  // namespace
}  // namespace tovrin::app
