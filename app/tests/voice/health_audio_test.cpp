// The health watch, the audio watch and the setup check on the private sound server through the
// real native library: virtual_mic records what is played into mic_src, test_sink is the speaker.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <mutex>

#include "app/diag/logger.h"
#include "app/platform/audio_default.h"
#include "app/platform/audio_health_native.h"
#include "app/platform/native_openers.h"
#include "app/setup/setup_check.h"
#include "app/tests/bridge/run_task.h"
#include "app/voice/audio_watch.h"
#include "app/voice/health_kit.h"
#include "app/voice/health_watch.h"
#include "base/qt/qt_time.h"
#include "tests/support/command_output.h"

namespace tovrin::app {
namespace {

using testing::run;
using testing::spinUntil;
using tovrin::testing::command_output;

// Error output is merged into the result, so a failed command shows up in the compared text. For
// load-module the result is the module's index, which the tests later hand to unload-module.
std::string pactl(const std::string& args) {
  return command_output("pactl " + args + " 2>&1");
}

// Collects the messages of one logger while it lives. The root's level is lowered to fine first,
// otherwise the fine records some tests count would not arrive. The listener captures this, so the
// object must stay where it was built.
class Logs {
 public:
  explicit Logs(QString logger) : logger_(std::move(logger)) {
    LogRoot::instance().setLevel(LogLevel::fine);
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      if (r.loggerName == logger_) {
        std::lock_guard lock(mutex_);
        lines_ << r.message;
        levels_.push_back(r.level);
      }
    });
  }
  // Runs before the members are destroyed, so the listener is gone before the lists and the mutex
  // it writes to.
  ~Logs() { LogRoot::instance().cancel(id_); }
  // Returns a copy made under the lock. has() and dump() work on that copy and do not lock again,
  // as the mutex is not recursive.
  QStringList lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const QString& part) {
    const QStringList all = lines();
    return std::any_of(all.begin(), all.end(), [&](const QString& l) { return l.contains(part); });
  }
  int count(LogLevel level, const QString& start) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (qsizetype i = 0; i < lines_.size(); ++i) {
      // Relies on lines_ and levels_ growing together under the lock, so one index names the same
      // record in both.
      n += levels_[static_cast<std::size_t>(i)] == level && lines_[i].startsWith(start) ? 1 : 0;
    }
    return n;
  }
  /// The indented endpoint lines of the first dump with that label.
  QStringList dump(const QString& label) {
    const QStringList all = lines();
    // The whole line has to equal the header, for example "mixer (baseline):". If it is not there,
    // at is -1 and at + 1 would be the first line, which is why the loop also tests at >= 0. An
    // empty result means that no dump, or only its header, has been logged so far.
    const qsizetype at = all.indexOf(QStringLiteral("mixer (") + label + QStringLiteral("):"));
    QStringList out;
    for (qsizetype i = at + 1; at >= 0 && i < all.size() && all[i].startsWith(QLatin1String("  ")); ++i) {
      out << all[i];
    }
    return out;
  }

 private:
  QString logger_;
  LogRoot::Subscription id_;
  std::mutex mutex_;
  QStringList lines_;
  std::vector<LogLevel> levels_;
};

// One bound library for the whole program: binding is once per process.
NativeOpeners& openers() {
  // Built on first use and never deleted, so no destructor runs at program exit. The hook is
  // opened to its end inside the initialiser, before a caller can get hold of the object.
  static NativeOpeners* o = [] {
    auto* made = new NativeOpeners(Capabilities::current(), QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
    run(made->openPttHook());
    return made;
  }();
  return *o;
}

// Runs against a live sound server whose state outlasts a single test, so SetUp() puts both
// devices back to unmuted and 100 % each time.
class HealthAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so without the native library a test
    // fails at this line and not somewhere later.
    ASSERT_TRUE(run(openers().nativePresent()));
    pactl("set-source-mute virtual_mic 0");
    pactl("set-source-volume virtual_mic 100%");
    pactl("set-sink-mute test_sink 0");
    pactl("set-sink-volume test_sink 100%");
    // The launcher only records the command and reports success, so opening a settings page starts
    // no real program.
    io = std::make_shared<NativeHealthIo>(openers().lib(), false, QStringLiteral("/usr/bin/tovrin"),
                                          [this](const SystemCommand& c) {
                                            launched.push_back(c);
                                            return true;
                                          });
  }
  base::QtClock clock;
  base::QtTimers timers;
  std::shared_ptr<NativeHealthIo> io;
  std::vector<SystemCommand> launched;
};

// Follows one mute through the whole cycle: set from outside with pactl, noticed by the watch,
// fixed, then undone. After each step the server's own answer is compared, not just what the watch
// says.
TEST_F(HealthAudio, AMutedVirtualMicrophoneIsShownFixedAndUndone) {
  std::vector<WindowsChange> changes;
  HealthWatchDeps d;
  d.io = io;
  d.microphoneId = [] { return std::optional<QString>(QStringLiteral("virtual_mic")); };
  d.speakerId = [] { return std::optional<QString>(QStringLiteral("test_sink")); };
  d.transmitting = [] { return true; };
  // The change list is kept by these two callbacks: fix() has to add exactly one entry and undo()
  // has to take it out again.
  d.recordChange = [&](const WindowsChange& c) { changes.push_back(c); };
  d.forgetChange = [&](const WindowsChange& c) { changes = withoutChange(changes, c); };
  d.clock = &clock;
  d.timers = &timers;
  HealthWatch watch(d);
  watch.start();
  // A clean start: nothing to show while the microphone is on.
  spinUntil([] { return false; }, 1500);
  EXPECT_EQ(watch.line(), std::nullopt);

  pactl("set-source-mute virtual_mic 1");
  // line() is empty while there is nothing to show, so it is tested before its finding is read.
  ASSERT_TRUE(spinUntil([&] { return watch.line() && watch.line()->finding == HealthFinding::micMuted; }, 2500));
  run(watch.fix());
  EXPECT_EQ(pactl("get-source-mute virtual_mic"), "Mute: no");
  // After a fix the line stays, now marked done and offering the undo.
  ASSERT_TRUE(watch.line());
  EXPECT_TRUE(watch.line()->done);
  EXPECT_TRUE(watch.line()->undo);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].device, QStringLiteral("virtual_mic"));

  run(watch.undo());
  EXPECT_EQ(pactl("get-source-mute virtual_mic"), "Mute: yes");
  EXPECT_TRUE(changes.empty());
  // Stopped before the microphone is unmuted, so that the watch does not react to the clean-up.
  // The unmute is needed because undo() has just put the mute back.
  run(watch.stop());
  pactl("set-source-mute virtual_mic 0");
}

TEST_F(HealthAudio, TheSoundServersReadingsThroughTheHealthIo) {
  const auto mic = run(io->endpoint(QStringLiteral("virtual_mic"), true));
  ASSERT_TRUE(mic);
  EXPECT_FALSE(mic->muted);
  EXPECT_NEAR(mic->volume, 1.0, 0.01);
  // An unknown id gives an empty reading, not an exception.
  EXPECT_FALSE(run(io->endpoint(QStringLiteral("no_such_source"), true)));
  const auto mics = run(io->captureEndpoints());
  EXPECT_TRUE(std::any_of(mics.begin(), mics.end(), [](const EndpointHealth& e) { return e.id == "virtual_mic"; }));
  // Ducking and consent have no counterpart: allowed, never ducked, and the refused duck watch
  // is told once per run, not at every call.
  EXPECT_FALSE(io->consent().denied());
  Logs health(QStringLiteral("health"));
  int ducked = 0;
  // The refusal arrives some time after listen(), so each round waits until the info and fine
  // lines together equal the round number: one after the first call, two after the second. With
  // exactly one at info in the end, the second must have been at fine.
  for (int call = 1; call <= 2; ++call) {
    const auto ducks = io->ducks();
    ducks->listen([&](bool) { ++ducked; });
    EXPECT_TRUE(spinUntil(
        [&] {
          return health.count(LogLevel::info, QStringLiteral("duck watch not started: ")) +
                     health.count(LogLevel::fine, QStringLiteral("duck watch not started: ")) ==
                 call;
        },
        5000));
    ducks->cancel();
  }
  EXPECT_EQ(health.count(LogLevel::info, QStringLiteral("duck watch not started: ")), 1);
  EXPECT_EQ(ducked, 0);
  EXPECT_FALSE(io->captureHealth());
  run(io->openPage(SystemPage::soundControlPanel));
  // One page asked for, one command recorded: the sound panel maps to pavucontrol opened on a
  // given tab.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].program, QStringLiteral("pavucontrol"));
  EXPECT_EQ(launched[0].arguments, QStringList{QStringLiteral("--tab=4")});
}

// A separate process plays a tone so that the baseline dump has a session with a known pid, and a
// sink added later has to be noticed by the running loop.
TEST_F(HealthAudio, TheAudioWatchDumpsAPlayingToneWithItsPidAndSeesANewSink) {
  Logs logs(QStringLiteral("audio.watch"));
  QProcess tone;
  tone.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("test_sink"),
                                       QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                       QStringLiteral("--channels=1"), QStringLiteral("--raw")});
  ASSERT_TRUE(tone.waitForStarted(5000));
  // 48000 samples a second, 2 bytes each, for 20 s: 1,920,000 bytes of mono sound, so the tone
  // does not run out while the steps below wait.
  QByteArray samples(48000 * 2 * 20, '\0');
  auto* s = reinterpret_cast<qint16*>(samples.data());
  for (int i = 0; i < 48000 * 20; ++i) {
    // A 440 Hz sine with amplitude 8000 of 32767, about -12 dB: clearly audible to a meter and far
    // from clipping.
    s[i] = static_cast<qint16>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
  }
  // write() only queues the bytes; QProcess passes them on while events are processed, which the
  // waits below provide.
  tone.write(samples);
  // The stream must be known to the server before the loop starts, or the baseline could be taken
  // without it.
  ASSERT_TRUE(
      spinUntil([] { return pactl("list short sink-inputs").find("protocol-native") != std::string::npos; }, 5000));

  const HealthKit kit = startHealth(openers(), false, clock, timers);
  ASSERT_TRUE(kit.healthIo && kit.audioWatch);
  AudioWatchLoop& loop = *kit.audioWatch;
  EXPECT_EQ(loop.appPid(), QCoreApplication::applicationPid());
  loop.start();
  // Sessions appear in a dump as name#pid and state, for example "pacat#1234 active", so the match
  // also proves that the pid is the player's own.
  const QString pacat = QStringLiteral("pacat#") + QString::number(tone.processId()) + QStringLiteral(" active");
  ASSERT_TRUE(spinUntil([&] { return !logs.dump(QStringLiteral("baseline")).isEmpty(); }, 5000))
      << logs.lines().join(QLatin1Char('\n')).toStdString();
  const QStringList baseline = logs.dump(QStringLiteral("baseline"));
  EXPECT_TRUE(std::any_of(baseline.begin(), baseline.end(), [&](const QString& l) { return l.contains(pacat); }))
      << baseline.join(QLatin1Char('\n')).toStdString();

  // The sink gets a description that differs from its name; the log line is expected to use the
  // description.
  const std::string module =
      pactl("load-module module-null-sink sink_name=health_extra sink_properties=device.description=HealthExtra");
  EXPECT_TRUE(spinUntil([&] { return logs.has(QStringLiteral("device change: HealthExtra appeared")); }, 5000))
      << logs.lines().join(QLatin1Char('\n')).toStdString();
  // Stopping is what writes the closing dump, so the "last" header is looked for only afterwards.
  // The module is unloaded after the loop has ended.
  run(loop.stop());
  EXPECT_TRUE(logs.has(QStringLiteral("mixer (last):")));
  pactl("unload-module " + module);
  tone.kill();
  tone.waitForFinished(5000);
}

TEST_F(HealthAudio, TheSetupCheckPicksTheMicrophoneThatHearsSpeech) {
  // This second microphone listens to the monitor of test_sink, while the speech is played into
  // mic_src, so the speech reaches virtual_mic and not this one.
  const std::string quiet = pactl(
      "load-module module-remap-source source_name=quiet_mic master=test_sink.monitor "
      "source_properties=device.description=QuietMic");
  QTemporaryDir dir;
  const QString wav = dir.filePath(QStringLiteral("speech.wav"));
  // The sentence has about 40 words; at 150 words a minute that is some 16 s of speech, enough to
  // last while the check listens to the microphones.
  ASSERT_EQ(
      QProcess::execute(QStringLiteral("espeak-ng"),
                        {QStringLiteral("-w"), wav, QStringLiteral("-s"), QStringLiteral("150"),
                         QStringLiteral("Hello friends, this is a microphone check. Can you hear me now? One, two, "
                                        "three, four, five, six, seven, eight, nine, ten. The quick brown fox "
                                        "jumps over the lazy dog, and the game goes on while we talk.")}),
      0);
  QProcess speech;
  // Started without waiting for its end, so the speech is already playing when the check begins.
  speech.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("mic_src"), wav});
  ASSERT_TRUE(speech.waitForStarted(5000));

  std::vector<std::optional<QString>> picks;
  QString message;
  bool finished = false;
  SetupCheckDeps d;
  d.io = io;
  d.onFinish = [&] { finished = true; };
  d.onChange = [](const WindowsChange&) {};
  d.onReport = [&](const QString&, const QString& m, const QStringList&) { message = m; };
  d.onPick = [&](const std::optional<QString>& id) { picks.push_back(id); };
  // The system default is the quiet one: the check must find the one that hears.
  d.inputLookup = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("quiet_mic"); };
  d.outputLookup = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("test_sink"); };
  d.clock = &clock;
  d.timers = &timers;
  SetupCheck check(d);
  // The task is kept in a variable while the test polls step(), since the check moves on by itself
  // as events are processed.
  auto started = check.start();
  // Either outcome ends the wait, so a check that heard nothing fails at the next line with its
  // message and does not use up the 20 s.
  EXPECT_TRUE(
      spinUntil([&] { return check.step() == SetupStep::result || check.step() == SetupStep::heardNothing; }, 20000));
  EXPECT_EQ(check.step(), SetupStep::result) << message.toStdString();
  // Exactly one pick, and it is not the system default that inputLookup returned.
  EXPECT_EQ(picks, std::vector<std::optional<QString>>{QStringLiteral("virtual_mic")});
  EXPECT_TRUE(message.endsWith(QLatin1String(" (saved)"))) << message.toStdString();
  // done() is what reports the finish; the result alone does not.
  check.done();
  EXPECT_TRUE(finished);
  check.dispose();
  speech.kill();
  speech.waitForFinished(5000);
  pactl("unload-module " + quiet);
}

}  // namespace
}  // namespace tovrin::app
