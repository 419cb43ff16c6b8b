// Two voice rooms on the room layer hold a call through the local server and the harness's
// private sound server: A's "microphone" is virtual_mic (what is played into mic_src), B plays
// on the null sink spk_b, whose monitor the test records.

#include <gtest/gtest.h>

#include <cmath>

#include "app/tests/voice_room/scripted_link.h"
#include "app/voice/voice_room_link_real.h"
#include "base/qt/qt_time.h"
#include "room/audio/tests/pulse_fixture.h"
#include "tests/support/dev_server.h"

namespace tovrin::app::testing {
namespace {

using room::audio::testing::PulseModule;
using room::audio::testing::pump;
using room::audio::testing::Recorder;
using room::audio::testing::TonePlayer;

constexpr double kPeak = 0.25;      // -12 dBFS peak
constexpr double kToneDb = -15.05;  // its RMS

bool finish(const std::shared_ptr<Outcome>& outcome, int limitMs = 20000) {
  return tovrin::testing::spinUntil([&] { return outcome->done; }, limitMs) && !outcome->error;
}

class VoiceRoomCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(speakerB_.ok() && quietMic_.ok()) << "the harness's sound server is needed (scripts/harness.sh)";
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
    url_ = QStringLiteral("ws://127.0.0.1:%1").arg(server_.port());
    // The native chain is taken as active, so the room's own noise suppression and gain
    // control stay off and the level checks hear the tone untouched.
    config_.captureChainOpen = true;
    config_.captureHookInstalled = [] { return true; };
  }
  void TearDown() override {
    for (auto* room : {b_.get(), a_.get()}) {
      if (room) {
        finish(start(room->disconnect()));
      }
    }
    pump(100);
  }

  std::unique_ptr<LiveKitVoiceRoom> join(const QString& identity, const QString& input, const QString& output) {
    auto room = std::make_unique<LiveKitVoiceRoom>(config_, roomClientLinks({}), timers_, clock_);
    finish(start(room->setEchoCancellation(false)));
    const std::optional<QString> token = server_.query(QStringLiteral("room-token voice-1 ") + identity);
    EXPECT_TRUE(token);
    EXPECT_TRUE(finish(start(room->connect(url_, token.value_or(QString()), input, output))));
    return room;
  }

  base::QtTimers timers_;
  base::QtClock clock_;
  VoiceRoomConfig config_;
  tovrin::testing::DevServer server_{{"--demo"}};
  QString url_;
  PulseModule speakerB_{"module-null-sink sink_name=spk_b"};
  PulseModule quietMic_{"module-null-source source_name=quiet_mic"};
  std::unique_ptr<LiveKitVoiceRoom> a_;
  std::unique_ptr<LiveKitVoiceRoom> b_;
};

TEST_F(VoiceRoomCall, AsMicrophoneToneComesOutOfBsSpeakerAndFollowsMuteDeafenAndVolume) {
  TonePlayer tone("mic_src", kPeak);
  ASSERT_TRUE(tone.ok());
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(atB.ok());
  a_ = join("u1", "virtual_mic", "test_sink");
  b_ = join("u2", "quiet_mic", "spk_b");
  b_->setLevelling(false);  // the leveller would move the level while it is measured
  ASSERT_TRUE(finish(start(a_->setMicEnabled(true))));

  EXPECT_NEAR(steadyLevel(atB, 1500), kToneDb, 1.5) << "A's tone comes out of B's speaker";
  b_->setVolume(1, 0.5);
  EXPECT_NEAR(steadyLevel(atB), kToneDb - 6.02, 1.0) << "B's volume 0.5 for A lowers it about 6 dB";
  b_->setVolume(1, 1.0);

  b_->setPlaybackEnabled(false);
  EXPECT_LT(steadyLoudest(atB), -70.0) << "deafened B hears nothing";
  b_->setPlaybackEnabled(true);
  EXPECT_NEAR(steadyLevel(atB, 1000), kToneDb, 1.5);

  ASSERT_TRUE(finish(start(a_->setMicEnabled(false))));
  EXPECT_LT(steadyLoudest(atB), -70.0) << "muted A is silent at B";
  ASSERT_TRUE(finish(start(a_->setMicEnabled(true))));
  EXPECT_NEAR(steadyLevel(atB, 1000), kToneDb, 1.5) << "unmuted again";
}

}  // namespace
}  // namespace tovrin::app::testing
