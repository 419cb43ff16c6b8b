// The Voice section's microphone check and test sound on the private sound server through the
// real native library: what is played into mic_src, virtual_mic records; test_sink is the speaker.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProcess>

#include <cmath>

#include "app/platform/native_openers.h"
#include "app/sound/mic_levels.h"
#include "app/sound/mic_meter.h"
#include "app/tests/bridge/run_task.h"
#include "app/tests/ui/settings_fixture.h"
#include "tests/support/command_output.h"

namespace tovrin::app {
namespace {

using testing::byKey;
using testing::SettingsRig;
using testing::spinUntil;

// Runs pactl with its arguments and returns what it printed. Stderr is folded into the same text,
// so an error message from pactl comes back as part of the output.
std::string pactl(const std::string& args) {
  return tovrin::testing::command_output("pactl " + args + " 2>&1");
}

// One bound library for the whole program: binding is once per process.
NativeOpeners& openers() {
  // Built on the first call and never deleted, so no destructor runs for it while the program's
  // statics are torn down.
  static NativeOpeners* o = new NativeOpeners(Capabilities::current(), QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  return *o;
}

// A 1 kHz tone at about -12 dBFS, played for `seconds` into a sink.
class Tone {
 public:
  // Starts pacat and hands it the whole tone in one write. The object does not wait for playback,
  // so a test can watch the meter while the sound runs.
  Tone(const QString& sink, int seconds) {
    process_.start(QStringLiteral("pacat"),
                   {QStringLiteral("--playback"), QStringLiteral("-d"), sink, QStringLiteral("--format=s16le"),
                    QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), QStringLiteral("--raw")});
    // Waits up to five seconds for the process to start. Tests check started() first, since a
    // missing tone would otherwise look like a meter that does not react.
    started_ = process_.waitForStarted(5000);
    // Two bytes for each mono sample at 48000 samples a second: a 4 second tone takes 48000 * 2 *
    // 4 = 384000 bytes.
    QByteArray samples(48000 * 2 * seconds, '\0');
    auto* s = reinterpret_cast<qint16*>(samples.data());
    // One period of 1 kHz is 48 samples at this rate. The peak of 8000 out of 32768 is about 0.24
    // of full scale, which gives the -12 dBFS.
    for (int i = 0; i < 48000 * seconds; ++i)
      s[i] = static_cast<qint16>(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    // QProcess buffers the bytes and feeds them to pacat as events are processed, so the caller
    // has to keep the event loop turning for the tone to play.
    process_.write(samples);
  }
  // Cuts the tone off even if samples are still queued; leaving the scope of a Tone is how a test
  // silences the microphone. The wait lets the process end before QProcess is destroyed.
  ~Tone() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  bool started() const { return started_; }

 private:
  QProcess process_;
  bool started_ = false;
};

// The real player, counting its plays.
class CountingPlayer : public TestTonePlayer {
 public:
  explicit CountingPlayer(std::shared_ptr<TestTonePlayer> inner) : inner_(std::move(inner)) {}
  QCoro::Task<void> play(std::optional<QString> deviceId, std::optional<QString> label) override {
    // Recorded before deviceId is moved into the inner player, and kept even if that play later
    // fails.
    devices.push_back(deviceId);
    return inner_->play(std::move(deviceId), std::move(label));
  }
  std::vector<std::optional<QString>> devices;

 private:
  std::shared_ptr<TestTonePlayer> inner_;
};

// Makes the page's test-sound player and leaves a second handle to it in *out for the test. Both
// pointers are written through while the coroutine runs, so their targets must outlive it.
QCoro::Task<std::shared_ptr<TestTonePlayer>> countingTone(std::shared_ptr<CountingPlayer>* out, int* asked) {
  // Counted before the first co_await, so an attempt that yields no player is counted too.
  ++*asked;
  auto making = platformTestTone(openers());
  std::shared_ptr<TestTonePlayer> inner = co_await std::move(making);
  if (!inner)
    co_return std::shared_ptr<TestTonePlayer>();
  *out = std::make_shared<CountingPlayer>(inner);
  // The returned pointer and *out share one CountingPlayer, so the test sees the plays the page
  // makes.
  std::shared_ptr<TestTonePlayer> made = *out;
  co_return made;
}

// Width of the meter's filled part, or -1 when the bar is missing or hidden. The -1 keeps "no bar"
// apart from a visible bar of width 0.
int fillWidth(QWidget* page) {
  auto* fill = byKey(page, QStringLiteral("mic-check-fill"));
  return fill && fill->isVisibleTo(page) ? fill->width() : -1;
}

class SettingsAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test goes on without the native
    // library.
    ASSERT_TRUE(testing::run(openers().nativePresent()));
    // Mute and volume belong to the sound server and outlast a test, so both devices are put in a
    // known state: unmuted and at full volume.
    pactl("set-source-mute virtual_mic 0");
    pactl("set-source-volume virtual_mic 100%");
    pactl("set-sink-mute test_sink 0");
    pactl("set-sink-volume test_sink 100%");
    // Stored before a test builds its page, so the page starts with these two devices chosen.
    rig.voice->set({.inputDevice = Nullable<QString>(QStringLiteral("virtual_mic")),
                    .outputDevice = Nullable<QString>(QStringLiteral("test_sink"))});
  }
  SettingsRig rig;
};

// Drives one check through silence, tone, silence and stop. The silent part comes first so that
// the later rise can be put down to the tone.
TEST_F(SettingsAudio, TheMeterRisesWithAToneInTheMicrophoneAndFallsWhenItStops) {
  auto notes = openers().openVoiceNotes();
  std::shared_ptr<VoiceNotes> recorder = testing::run(std::move(notes));
  ASSERT_NE(recorder, nullptr);
  auto in = rig.inputs();
  // The recorder goes into the inputs before the page is built from them.
  in.recorder = recorder;
  auto page = rig.page(900, true, &in);
  auto* check = byKey<QAbstractButton>(page.get(), QStringLiteral("mic-check"));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->text(), QStringLiteral("Перевірити мікрофон"));
  EXPECT_EQ(fillWidth(page.get()), -1) << "no bar before the check runs";

  check->click();
  SettingsRig::pump();
  ASSERT_TRUE(page->meter()->running());
  // The button is looked up again by key instead of through check, so the test does not rely on
  // the same widget surviving the change of state.
  EXPECT_EQ(byKey<QAbstractButton>(page.get(), QStringLiteral("mic-check"))->text(),
            QStringLiteral("Зупинити перевірку"));
  // Silence first: the bar stays nearly empty.
  ASSERT_TRUE(spinUntil([&] { return page->meter()->samples() >= 5; }, 5000));
  EXPECT_LT(page->meter()->fill(), 0.2);
  {
    // Four seconds of tone; the closing brace of this block ends it early once the level has been
    // seen.
    Tone tone(QStringLiteral("mic_src"), 4);
    ASSERT_TRUE(tone.started());
    ASSERT_TRUE(spinUntil([&] { return page->meter()->fill() > 0.6; }, 5000)) << "level " << page->meter()->level();
    SettingsRig::pump();
    auto* bar = byKey(page.get(), QStringLiteral("mic-check-level"));
    ASSERT_NE(bar, nullptr);
    // With the level above 0.6 the fill should pass half of the bar, and it may not run beyond the
    // bar's end.
    EXPECT_GT(fillWidth(page.get()), bar->width() / 2);
    EXPECT_LE(fillWidth(page.get()), bar->width());
  }
  // The Tone is gone by now, so the fill has to drop back below its silent limit within eight
  // seconds.
  ASSERT_TRUE(spinUntil([&] { return page->meter()->fill() < 0.2; }, 8000)) << "level " << page->meter()->level();
  SettingsRig::pump();
  EXPECT_EQ(page->meter()->error(), std::nullopt);

  // The same button stops the check, and the bar is hidden again.
  byKey<QAbstractButton>(page.get(), QStringLiteral("mic-check"))->click();
  SettingsRig::pump();
  EXPECT_FALSE(page->meter()->running());
  EXPECT_EQ(fillWidth(page.get()), -1);
}

// Listens to the speaker's monitor while the button plays. Two things are checked apart: that
// sound arrived, and that two quick presses made one play.
TEST_F(SettingsAudio, TheTestSoundReachesTheChosenSpeakerOnce) {
  auto in = rig.inputs();
  int asked = 0;
  std::shared_ptr<CountingPlayer> player;
  // Captures player and asked by reference; they are declared before page, so they are still alive
  // when the page is destroyed.
  in.testTone = [&player, &asked] { return countingTone(&player, &asked); };
  auto page = rig.page(900, true, &in);
  QProcess monitor;
  monitor.start(QStringLiteral("parec"),
                {QStringLiteral("-d"), QStringLiteral("test_sink.monitor"), QStringLiteral("--format=s16le"),
                 QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), QStringLiteral("--raw")});
  ASSERT_TRUE(monitor.waitForStarted(5000));
  qint16 peak = 0;
  // Drains what parec has delivered so far and keeps the largest absolute sample in peak, so
  // repeated calls build up one maximum.
  const auto readPeak = [&] {
    const QByteArray bytes = monitor.readAllStandardOutput();
    const auto* s = reinterpret_cast<const qint16*>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size() / 2; ++i)
      peak = std::max<qint16>(peak, static_cast<qint16>(std::abs(s[i])));
  };

  auto* play = byKey<QAbstractButton>(page.get(), QStringLiteral("test-sound"));
  ASSERT_NE(play, nullptr);
  play->click();
  play->click();  // the second press lands while the first plays
  SettingsRig::pump();
  EXPECT_EQ(byKey<QAbstractButton>(page.get(), QStringLiteral("test-sound"))->text(), QStringLiteral("Відтворення…"));
  // The idle label coming back marks the end of the play. Each pass also reads the monitor and
  // finds the button afresh, as it may have been replaced.
  ASSERT_TRUE(spinUntil(
      [&] {
        readPeak();
        SettingsRig::pump();
        auto* b = byKey<QAbstractButton>(page.get(), QStringLiteral("test-sound"));
        return b && b->text() == QStringLiteral("Тестовий звук");
      },
      10000));
  // The condition stays false on purpose, so this runs for the full 300 ms and picks up audio that
  // reaches the monitor after the label changed.
  spinUntil(
      [&] {
        readPeak();
        return false;
      },
      300);
  // 1000 is about 3 percent of a 16-bit sample's range, enough to tell a tone from silence.
  EXPECT_GT(peak, 1000) << "the tone reached test_sink";
  EXPECT_EQ(asked, 1);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->devices, (std::vector<std::optional<QString>>{QStringLiteral("test_sink")})) << "one play";
  // A tone that reached the sink was played: the button says nothing went wrong.
  auto* error = byKey<QLabel>(page.get(), QStringLiteral("test-sound-error"));
  // The message reads error->text() only when the check fails, and it can fail only with a
  // non-null error.
  EXPECT_TRUE(!error || !error->isVisibleTo(page.get())) << error->text().toStdString();
  // parec records until it is stopped.
  monitor.kill();
  monitor.waitForFinished(5000);
}

}  // namespace
}  // namespace tovrin::app
