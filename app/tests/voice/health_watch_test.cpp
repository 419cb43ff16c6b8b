/*
 * Checks how the health watch raises, repairs, dismisses and reports sound problems, using fake
 * devices and fake time. A Rig wires a HealthWatch to a fake I/O object, one fake time source and
 * callbacks that store what they receive in plain fields. The tests set a device state, call
 * start(), move the time on and then read line(), the recorded changes and the reports. Timed work
 * waits for time.advance(), called directly or through Rig::run(), so the order of state changes
 * and advances is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "app/l10n/app_localizations.h"
#include "app/tests/voice/health_fake_io.h"
#include "app/voice/health_watch.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::FakeHealthIo;
using testing::WriteMode;

// The game in cutGame() runs under 4312, so the two processes stay apart.
constexpr std::int64_t kApp = 100;

// Lets a test poll a task without awaiting it. QCoro tasks start at once, so the flag may already
// be true on return. A task that throws leaves it false, and done is a reference that has to
// outlive the wait.
QCoro::Task<void> runAndMark(QCoro::Task<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}

// A health watch on a fake I/O and fake time, with the voice session's side recorded.
struct Rig {
  std::shared_ptr<FakeHealthIo> io = std::make_shared<FakeHealthIo>();
  base::FakeTime time;
  std::optional<QString> micId = QStringLiteral("mic");
  std::optional<QString> speakerId = QStringLiteral("spk");
  bool transmitting = true;
  std::set<QString> dismissedKeys;
  std::vector<WindowsChange> changes;
  std::vector<HealthOutcome> reports;
  int reselected = 0;
  std::vector<QString> switched;
  int restarts = 0;
  bool restartFails = false;
  std::unique_ptr<HealthWatch> watch;

  // The callbacks capture this, so a Rig has to stay at its address while the watch lives. They
  // read the fields when called, which lets a test change a setting in mid-run.
  Rig() {
    io->endpoints[QStringLiteral("mic")] = FakeHealthIo::device(QStringLiteral("mic"), QStringLiteral("USB Mic"));
    io->endpoints[QStringLiteral("spk")] = FakeHealthIo::device(QStringLiteral("spk"), QStringLiteral("Speakers"));
    HealthWatchDeps d;
    d.io = io;
    d.microphoneId = [this] { return micId; };
    d.speakerId = [this] { return speakerId; };
    d.transmitting = [this] { return transmitting; };
    d.appPid = kApp;
    d.dismissedKeys = [this] { return dismissedKeys; };
    d.addDismissedKey = [this](const QString& k) { dismissedKeys.insert(k); };
    d.recordChange = [this](const WindowsChange& c) { changes.push_back(c); };
    d.forgetChange = [this](const WindowsChange& c) { changes = withoutChange(changes, c); };
    d.report = [this](const HealthOutcome& o) { reports.push_back(o); };
    d.reselectMicrophone = [this] { ++reselected; };
    d.switchMicrophone = [this](const QString& id) { switched.push_back(id); };
    d.restart = [this]() -> QCoro::Task<void> { return restart(this); };
    // One object serves as clock and as timers, so timestamps and timeouts move together. The
    // pointers are raw, so time has to outlive the watch and its pending tasks.
    d.clock = &time;
    d.timers = &time;
    watch = std::make_unique<HealthWatch>(d);
  }
  // The body runs before the members are destroyed, so tasks resumed here still find the fake I/O
  // and the time alive.
  ~Rig() {
    // Waits still pending (a probe's listening, a fix's check) run out and end their tasks.
    watch.reset();
    time.advance(10000);
  }
  // Taking the rig as a parameter keeps the pointer in the coroutine's own frame. The co_return
  // makes this a coroutine, so the exception reaches whoever awaits the task; a plain function
  // would throw at the call.
  static QCoro::Task<void> restart(Rig* rig) {
    ++rig->restarts;
    if (rig->restartFails) {
      throw std::runtime_error("updater: no program");
    }
    co_return;
  }
  EndpointHealth& mic() { return io->endpoints[QStringLiteral("mic")]; }
  EndpointHealth& speaker() { return io->endpoints[QStringLiteral("spk")]; }
  // Drives a task by up to 100 steps of 100 ms, so 10 s at most. The flag is checked before each
  // step: a task that finishes at once costs no fake time, which matters to a test that measures a
  // delay afterwards.
  void run(QCoro::Task<void> task) {
    bool done = false;
    auto waiter = runAndMark(std::move(task), done);
    for (int i = 0; i < 100 && !done; ++i) {
      time.advance(100);
    }
    ASSERT_TRUE(done);
  }
  // Gives the finding whatever the line's done flag says, so tests check done separately.
  std::optional<HealthFinding> shown() const {
    auto l = watch->line();
    return l ? std::optional(l->finding) : std::nullopt;
  }
  QString text() const {
    static const auto en = lookupAppLocalizations(QStringLiteral("en"));
    auto l = watch->line();
    return l ? l->text(*en) : QString();
  }
  QStringList outcomes() const {
    QStringList out;
    for (const auto& r : reports) {
      out << r.finding + QLatin1Char(':') + r.outcome;
    }
    return out;
  }
};

TEST(HealthWatch, TheFirstNoAudioReopensTheMicrophoneTheSecondRaisesItWithAProbedAlternative) {
  Rig rig;
  // The same counts on each read stand for a microphone that delivers nothing. Raising the first
  // number to 200 further down is what ends the finding.
  rig.io->capture = CaptureHealthCounts{100, 0};
  auto level = [](QString id, int voice, double db, int sound = 500, bool zeros = false, bool failed = false) {
    ProbeLevel l;
    l.id = id;
    l.name = id.toUpper();
    l.voiceMs = voice;
    l.level = db;
    l.soundMs = sound;
    l.onlyZeros = zeros;
    l.failed = failed;
    return l;
  };
  // Readings a, b and c have the most voice and the highest level, yet must lose: a failed, b held
  // nothing but zeros and c has 0 ms of sound. Of the rest f wins: it equals e's 300 ms but is 30
  // dB louder, and it beats d's 100 ms at -30 dB on both counts.
  rig.io->probeReadings = {level("a", 900, -10, 500, false, true),
                           level("b", 900, -10, 500, true),
                           level("c", 900, -10, 0),
                           level("d", 100, -30),
                           level("e", 300, -50),
                           level("f", 300, -20)};
  rig.watch->start();
  rig.time.advance(5000);
  EXPECT_EQ(rig.reselected, 1);
  EXPECT_EQ(rig.shown(), std::nullopt);
  EXPECT_TRUE(rig.reports.empty());
  // The counters start again with the reopened microphone: 5 s more of frames that do not move.
  rig.time.advance(5000);
  EXPECT_EQ(rig.shown(), std::nullopt);
  rig.time.advance(1000);
  EXPECT_EQ(rig.shown(), HealthFinding::micNoAudio);
  EXPECT_EQ(rig.text(), QStringLiteral("Tovrin gets no sound from USB Mic. Another program may have taken it over."));
  // The line goes up before the probe has a result, so it carries no alternative yet.
  EXPECT_FALSE(rig.watch->line()->altLabel);
  ASSERT_EQ(rig.io->probeStarts, 1);
  EXPECT_EQ(rig.io->probeExcludes[0], QStringList{QStringLiteral("mic")});
  rig.time.advance(3000);
  ASSERT_TRUE(rig.watch->line()->altLabel);
  EXPECT_EQ(*rig.watch->line()->altLabel, useMicrophoneLabel(QStringLiteral("F")));
  EXPECT_EQ(rig.io->probeStops, 1);

  // The alternative switches; the finding ends as fixed once the new microphone moves again.
  rig.run(rig.watch->alt());
  EXPECT_EQ(rig.switched, std::vector<QString>{QStringLiteral("f")});
  // The switch callback just records the id, so micId is still mic. The moving counter ends the
  // finding, not a changed selection.
  rig.io->capture = CaptureHealthCounts{200, 0};
  rig.time.advance(1000);
  EXPECT_EQ(rig.outcomes(), QStringList{QStringLiteral("micNoAudio:fixed by the button")});
  EXPECT_EQ(rig.reports[0].key, std::nullopt);
  EXPECT_EQ(rig.reports[0].detail, QStringLiteral("mic"));
  EXPECT_EQ(rig.reports[0].context[0], QStringLiteral("mic id mic"));
  EXPECT_EQ(rig.reports[0].context[2], QStringLiteral("output selection none"));
}

// A write that misses its deadline does not count as failed. The mute is found to be gone, so the
// change is recorded and undo is offered as after a normal write.
TEST(HealthWatch, AFixThatTimesOutButLandsIsFixedAndCanBeUndone) {
  Rig rig;
  rig.mic().muted = true;
  rig.watch->start();
  EXPECT_EQ(rig.shown(), HealthFinding::micMuted);
  rig.io->writeMode = WriteMode::timesOutLanded;
  rig.run(rig.watch->fix());
  ASSERT_TRUE(rig.watch->line());
  EXPECT_TRUE(rig.watch->line()->done);
  EXPECT_TRUE(rig.watch->line()->undo);
  EXPECT_EQ(rig.text(), QStringLiteral("Fixed."));
  ASSERT_EQ(rig.changes.size(), 1u);
  EXPECT_EQ(rig.changes[0].kind, WindowsChangeKind::micUnmute);
  EXPECT_EQ(rig.outcomes(), QStringList{QStringLiteral("micMuted:fixed by the button")});
  const QStringList trail = rig.reports[0].trail;
  EXPECT_TRUE(std::any_of(trail.begin(), trail.end(), [](const QString& n) {
    return n.endsWith(QLatin1String("micUnmute landed after the timeout"));
  }));

  // Undo writes to the device too, so the fake has to answer normally again.
  rig.io->writeMode = WriteMode::ok;
  rig.run(rig.watch->undo());
  EXPECT_TRUE(rig.mic().muted);
  EXPECT_TRUE(rig.changes.empty());
  EXPECT_EQ(rig.watch->line(), std::nullopt);
}

// The counterpart, where the write never arrives: the volume is still 0, so the finding stays
// open, with nothing recorded to undo and no outcome reported yet.
TEST(HealthWatch, AFixThatTimesOutAndIsLostLeavesTheFindingUp) {
  Rig rig;
  rig.mic().volume = 0.0;
  rig.watch->start();
  rig.io->writeMode = WriteMode::timesOutLost;
  rig.run(rig.watch->fix());
  EXPECT_EQ(rig.shown(), HealthFinding::micVolumeZero);
  EXPECT_FALSE(rig.watch->line()->done);
  EXPECT_TRUE(rig.changes.empty());
  EXPECT_TRUE(rig.reports.empty());
}

// Here stop() ends the run while fix() still waits on its write. The finding is reported at that
// moment as still there. The late landing then adds the change, because the device really was
// altered, but neither a line nor a second report.
TEST(HealthWatch, AChangeThatLandsAfterAStopIsStillRecorded) {
  Rig rig;
  rig.mic().muted = true;
  rig.watch->start();
  rig.io->writeMode = WriteMode::timesOutLanded;
  bool fixed = false;
  auto fixing = runAndMark(rig.watch->fix(), fixed);
  EXPECT_FALSE(fixed);
  bool stopped = false;
  auto stopping = runAndMark(rig.watch->stop(), stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(rig.outcomes(), QStringList{QStringLiteral("micMuted:still there at the end")});
  rig.time.advance(2000);
  EXPECT_TRUE(fixed);
  ASSERT_EQ(rig.changes.size(), 1u);
  EXPECT_EQ(rig.changes[0].device, QStringLiteral("mic"));
  EXPECT_EQ(rig.watch->line(), std::nullopt);
  EXPECT_EQ(rig.reports.size(), 1u);
}

// Undo must not overwrite a newer choice. A volume of 0.01 counts as zero and fix() sets 0.75, but
// undo() then meets 0.4, so it drops the record and shows a line that explains this and offers no
// further undo.
TEST(HealthWatch, AnUndoThatFindsTheValueChangedHoldsItsLineForFiveSeconds) {
  Rig rig;
  rig.speaker().volume = 0.01;
  rig.watch->start();
  EXPECT_EQ(rig.shown(), HealthFinding::speakerVolumeZero);
  rig.run(rig.watch->fix());
  EXPECT_DOUBLE_EQ(rig.speaker().volume, 0.75);
  ASSERT_EQ(rig.changes.size(), 1u);
  rig.speaker().volume = 0.4;  // the user moved it since
  rig.run(rig.watch->undo());
  EXPECT_TRUE(rig.changes.empty());
  const auto en = lookupAppLocalizations(QStringLiteral("en"));
  EXPECT_EQ(rig.text(), undoResultText(*en, UndoResult::changedSince));
  EXPECT_FALSE(rig.watch->line()->undo);
  // Checks at 4.9 s and 5.0 s pin the limit from both sides.
  rig.time.advance(4900);
  EXPECT_TRUE(rig.watch->line());
  rig.time.advance(100);
  EXPECT_EQ(rig.watch->line(), std::nullopt);
}

// What dismiss() does depends on the line. On a done line it clears the confirmation and leaves
// the finding free to return, as the second mute shows; on an open line it hides the finding,
// whose outcome becomes dismissed.
TEST(HealthWatch, DismissEndsTheConfirmationFirstThenHidesTheFinding) {
  Rig rig;
  rig.mic().muted = true;
  rig.watch->start();
  rig.run(rig.watch->fix());
  EXPECT_TRUE(rig.watch->line()->done);
  rig.watch->dismiss();
  EXPECT_EQ(rig.watch->line(), std::nullopt);
  rig.mic().muted = true;
  rig.time.advance(1000);
  EXPECT_EQ(rig.shown(), HealthFinding::micMuted);
  rig.watch->dismiss();
  EXPECT_EQ(rig.watch->line(), std::nullopt);
  rig.run(rig.watch->stop());
  EXPECT_EQ(rig.outcomes().last(), QStringLiteral("micMuted:dismissed"));
}

TEST(HealthWatch, PagesAndFixesByFinding) {
  // micSilent offers no fix; micBlocked opens a page and marks the finding fixed without writing.
  Rig silent;
  silent.mic().peak = 0.0;
  silent.watch->start();
  silent.time.advance(30000);
  EXPECT_EQ(silent.shown(), HealthFinding::micSilent);
  EXPECT_FALSE(silent.watch->line()->fixLabel);

  // A rig of its own, so the 30 s spent above do not count towards these findings.
  Rig blocked;
  blocked.io->capture = CaptureHealthCounts{100, 0};
  blocked.io->consentNow.thisApp = QStringLiteral("Deny");
  blocked.watch->start();
  blocked.time.advance(5000);
  EXPECT_EQ(blocked.shown(), HealthFinding::micBlocked);
  EXPECT_EQ(blocked.text(),
            QStringLiteral("The system is blocking Tovrin from your microphone (Tovrin in the microphone list)."));
  blocked.run(blocked.watch->fix());
  EXPECT_EQ(blocked.io->pages, std::vector<SystemPage>{SystemPage::micPrivacy});
  EXPECT_EQ(blocked.io->writes, 0);
  // Allowed again: the next tick rechecks instead of raising micNoAudio, resolves it and selects
  // the microphone again.
  blocked.io->consentNow = Consent();
  blocked.time.advance(1000);
  EXPECT_EQ(blocked.reselected, 1);
  EXPECT_EQ(blocked.outcomes(), QStringList{QStringLiteral("micBlocked:fixed by the button")});
  EXPECT_EQ(blocked.text(), QStringLiteral("Fixed."));
}

// The key joins finding and device id, and is kept in the rig through the callbacks. The second
// start() on the same headset therefore raises no line, and its stop() adds no report.
TEST(HealthWatch, ADismissedHandsFreeHeadsetStaysDismissedAcrossRuns) {
  Rig rig;
  rig.mic().bluetooth = true;
  rig.mic().handsFree = true;
  EndpointHealth usb = FakeHealthIo::device(QStringLiteral("usb"), QStringLiteral("USB Mic 2"));
  rig.io->microphones = {rig.mic(), usb};
  rig.watch->start();
  EXPECT_EQ(rig.shown(), HealthFinding::handsFree);
  ASSERT_TRUE(rig.watch->line()->altLabel);
  EXPECT_EQ(*rig.watch->line()->altLabel, useMicrophoneLabel(QStringLiteral("USB Mic 2")));
  rig.watch->dismiss();
  EXPECT_EQ(rig.dismissedKeys, std::set<QString>{QStringLiteral("handsFree|mic")});
  rig.run(rig.watch->stop());
  EXPECT_EQ(rig.outcomes(), QStringList{QStringLiteral("handsFree:dismissed")});
  rig.watch->start();
  rig.time.advance(3000);
  EXPECT_EQ(rig.watch->line(), std::nullopt);
  rig.run(rig.watch->stop());
  EXPECT_EQ(rig.reports.size(), 1u);
}

// Builds a snapshot in which a game plays but hardly reaches the output. The endpoint's peak is
// 10^(-60/20) = 0.001 and the session's is 0.01, or -40 dB, so 20 dB are lost although the master
// volume is 1.0. Further endpoints repeat the game under other ids.
MixerSnapshot cutGame(int endpoints = 1) {
  MixerSnapshot snap;
  for (int i = 0; i < endpoints; ++i) {
    MixerEndpoint e;
    e.id = i == 0 ? QStringLiteral("spk") : QStringLiteral("other%1").arg(i);
    e.name = QStringLiteral("Out %1").arg(i);
    e.masterVolume = 1.0;
    e.peak = std::pow(10.0, -60.0 / 20.0);
    MixerSession game;
    game.pid = 4312;
    game.name = QStringLiteral("game.exe");
    game.state = MixerSessionState::active;
    game.peak = 0.01;
    e.sessions = {game};
    snap.push_back(e);
  }
  return snap;
}

// Seven snapshots 1 s apart raise gameCut, and its report goes out at once, not at stop(). The 70
// endpoints produce more notes than the trail's 60 places, so the oldest fall out and the closing
// note stays last.
TEST(HealthWatch, AGameCutIsReportedOnceAndTheTrailKeepsTheNewestSixtyNotes) {
  Rig rig;
  rig.watch->start();
  for (int i = 0; i <= 6; ++i) {
    rig.watch->mixer(cutGame(70));
    rig.time.advance(1000);
  }
  EXPECT_EQ(rig.shown(), HealthFinding::gameCut);
  EXPECT_EQ(rig.text(), QStringLiteral("game.exe's sound was cut by the system during the call."));
  EXPECT_EQ(rig.watch->cutGame(), QStringLiteral("game.exe"));
  ASSERT_EQ(rig.outcomes(), QStringList{QStringLiteral("gameCut:cut by Windows")});
  const QStringList trail = rig.reports[0].trail;
  EXPECT_EQ(trail.size(), 60);
  EXPECT_TRUE(trail.last().endsWith(QLatin1String("gameCut ended: cut by Windows")));
  EXPECT_FALSE(trail.first().contains(QLatin1String("game cut S1")));

  // For this finding fix() restarts the app instead of writing to a device.
  rig.run(rig.watch->fix());
  EXPECT_EQ(rig.restarts, 1);
  rig.run(rig.watch->stop());
  EXPECT_EQ(rig.reports.size(), 1u);
}

// The exception from restart() has to end inside fix(); if it escaped, run() would never see the
// task as done. The line then offers no button, and a further fix() call leaves the restart count
// at 1.
TEST(HealthWatch, AFailedRestartIsShownAndReported) {
  Rig rig;
  rig.restartFails = true;
  rig.watch->start();
  for (int i = 0; i <= 6; ++i) {
    rig.watch->mixer(cutGame());
    rig.time.advance(1000);
  }
  rig.run(rig.watch->fix());
  EXPECT_EQ(rig.text(), QStringLiteral("Tovrin could not restart. Close it and open it again."));
  EXPECT_FALSE(rig.watch->line()->fixLabel);
  EXPECT_EQ(rig.outcomes().last(), QStringLiteral("gameCut:restart failed"));
  rig.run(rig.watch->fix());
  EXPECT_EQ(rig.restarts, 1);
}

// Destroying the watch differs from stop(): the pending fix() still runs to its end, but the
// landed unmute is not recorded and no outcome is reported.
TEST(HealthWatch, ResultsAfterTheWatchIsGoneTouchNothing) {
  auto rig = std::make_unique<Rig>();
  rig->mic().muted = true;
  rig->watch->start();
  rig->io->writeMode = WriteMode::timesOutLanded;
  bool fixed = false;
  auto fixing = runAndMark(rig->watch->fix(), fixed);
  rig->watch.reset();
  rig->time.advance(3000);
  EXPECT_TRUE(fixed);
  EXPECT_TRUE(rig->changes.empty());
  EXPECT_TRUE(rig->reports.empty());
}

}  // namespace
}  // namespace tovrin::app
