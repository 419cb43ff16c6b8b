// Two clients in one voice channel of a real tovrin-devserver, each through its own voice session
// and the real media room: A's microphone heard at B under mute, deafen and a friend's volume,
// and what an admin's kick, a join from another device, the old voice backend, a server restart
// and a lossy uplink do to the call.
#include <gtest/gtest.h>

#include "app/tests/voice_call/call_client.h"

namespace tovrin::app::testing {
namespace {

using room::audio::testing::PulseModule;
using room::audio::testing::Recorder;
using room::audio::testing::TonePlayer;
using tovrin::testing::DevServer;

bool inRoomOf(const CallClient& viewer, const CallClient& other) {
  const auto& remotes = viewer.call().remotes();
  return remotes && remotes->count(other.myId()) > 0;
}

class VoiceCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(speakerB_.ok() && speakerC_.ok() && quietMic_.ok())
        << "the harness's sound server is needed (scripts/harness.sh)";
  }

  bool startServer(QStringList extra = {}) {
    extra.prepend(QStringLiteral("--demo"));
    server_ = std::make_unique<DevServer>(extra, QStringList{"TOVRIN_DEMO_PASSWORD=" + kPassword});
    return server_->start();
  }
  std::unique_ptr<CallClient> client(const QString& user, ClientSetup setup) {
    auto c = std::make_unique<CallClient>(server_->url(), std::move(setup));
    EXPECT_TRUE(c->login(user)) << user.toStdString();
    return c;
  }
  std::unique_ptr<CallClient> client(const QString& user, const QString& input, const QString& output) {
    return client(user, devicesOf(input, output));
  }
  // A (ann, an admin) speaks into virtual_mic through the native chain; B (bob) listens on spk_b;
  // both in "lounge".
  void callOfTwo() {
    a_ = client(QStringLiteral("ann"),
                speakingThroughTheChain(QStringLiteral("virtual_mic"), QStringLiteral("test_sink")));
    b_ = client(QStringLiteral("bob"), QStringLiteral("quiet_mic"), QStringLiteral("spk_b"));
    ASSERT_TRUE(a_->joinCall(QStringLiteral("lounge")));
    ASSERT_TRUE(b_->joinCall(QStringLiteral("lounge")));
    ASSERT_TRUE(within(20000, [&] { return inRoomOf(*a_, *b_) && inRoomOf(*b_, *a_); }));
  }

  PulseModule speakerB_{"module-null-sink sink_name=spk_b"};
  PulseModule speakerC_{"module-null-sink sink_name=spk_c"};
  PulseModule quietMic_{"module-null-source source_name=quiet_mic"};
  std::unique_ptr<DevServer> server_;
  // Declared after the server: clients end before it.
  std::unique_ptr<CallClient> a_;
  std::unique_ptr<CallClient> b_;
};

TEST_F(VoiceCall, AsToneReachesBAndFollowsTheSessionsMuteDeafenAndFriendVolume) {
  ASSERT_TRUE(startServer());
  TonePlayer tone("mic_src", 0.25);  // -15 dBFS RMS into A's microphone
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(tone.ok() && atB.ok());
  callOfTwo();
  constexpr double kToneDb = -15.05;

  EXPECT_NEAR(steadyLevel(atB, 1500), kToneDb, 3.0) << "A's tone comes out of B's speaker";
  a_->voice()->setMuted(true);
  EXPECT_LT(steadyLoudest(atB), -70.0) << "muted A is silent at B";
  a_->voice()->setMuted(false);
  EXPECT_NEAR(steadyLevel(atB, 1000), kToneDb, 3.0);

  b_->call().setDeafened(true);
  EXPECT_LT(steadyLoudest(atB), -70.0) << "deafened B hears nothing";
  b_->call().setDeafened(false);
  const double full = steadyLevel(atB, 1000);
  EXPECT_NEAR(full, kToneDb, 3.0);

  b_->voice()->setVolume(a_->myId(), 0.5);
  EXPECT_NEAR(steadyLevel(atB), full - 6.02, 1.5) << "B's volume 0.5 for A lowers it about 6 dB";
  EXPECT_EQ(b_->voice()->volumeOf(a_->myId()), 0.5);
}

TEST_F(VoiceCall, AnAdminsKickEndsTheCallWithTheRemovedByLine) {
  ASSERT_TRUE(startServer());
  callOfTwo();
  const std::vector<Cue> before = b_->cues;
  ASSERT_TRUE(a_->controller->link()->send(ClientVoiceKick{b_->myId()}));

  ASSERT_TRUE(within(15000, [&] { return b_->call().phase() == CallPhase::idle; }));
  EXPECT_EQ(b_->notice(), QStringLiteral("ann removed you from lounge."));
  EXPECT_EQ(std::count(b_->cues.begin() + qsizetype(before.size()), b_->cues.end(), Cue::left), 1);
  EXPECT_TRUE(within(15000, [&] { return !inRoomOf(*a_, *b_); })) << "the kick takes B out of the media room";
  EXPECT_EQ(a_->call().phase(), CallPhase::connected);
  EXPECT_FALSE(a_->call().notice());
}

TEST_F(VoiceCall, AJoinFromTheSameUsersOtherDeviceMovesTheCall) {
  ASSERT_TRUE(startServer());
  callOfTwo();
  auto second = client(QStringLiteral("ann"), QStringLiteral("quiet_mic"), QStringLiteral("spk_c"));
  ASSERT_TRUE(second->joinCall(QStringLiteral("lounge")));

  ASSERT_TRUE(within(15000, [&] { return a_->call().phase() == CallPhase::idle; }));
  EXPECT_EQ(a_->notice(), QStringLiteral("Your call moved to your other device."));
  // The moved call does not come back on its own, and the other device keeps it.
  pump(3000);
  EXPECT_EQ(a_->call().phase(), CallPhase::idle);
  EXPECT_EQ(second->call().phase(), CallPhase::connected);
  EXPECT_FALSE(second->call().notice());
  EXPECT_TRUE(within(15000, [&] { return inRoomOf(*b_, *second); }));
}

TEST_F(VoiceCall, TheOldVoiceBackendGivesTheOldBackendLine) {
  ASSERT_TRUE(startServer({QStringLiteral("--voice-backend"), QStringLiteral("mesh")}));
  a_ = client(QStringLiteral("ann"), QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
  a_->voice()->join(a_->channel(QStringLiteral("lounge")));
  ASSERT_TRUE(within(15000, [&] { return a_->call().notice().has_value(); }));
  EXPECT_EQ(a_->notice(), QStringLiteral("Calls do not work on this server yet: it still runs the old voice system."));
  EXPECT_EQ(a_->call().phase(), CallPhase::idle);
  EXPECT_EQ(std::count(a_->cues.begin(), a_->cues.end(), Cue::joined), 0);
}

TEST_F(VoiceCall, AServerRestartResumesTheCallWithTheReconnectedCue) {
  QTemporaryDir data;
  ASSERT_TRUE(startServer({QStringLiteral("--data"), data.filePath(QStringLiteral("state.json"))}));
  callOfTwo();
  const qint64 epoch = b_->controller->world()->epoch;
  ASSERT_TRUE(server_->restart()) << server_->error().toStdString();  // the media rooms go with it
  ASSERT_TRUE(within(40000, [&] {
    return b_->controller->world()->epoch > epoch && b_->call().phase() == CallPhase::connected &&
           std::count(b_->cues.begin(), b_->cues.end(), Cue::reconnected) == 1;
  })) << "B's call is back with the reconnected cue";
  EXPECT_EQ(std::count(b_->cues.begin(), b_->cues.end(), Cue::disconnected), 1) << "one cue for the loss";
  EXPECT_EQ(std::count(b_->cues.begin(), b_->cues.end(), Cue::joined), 1) << "the first join only";
  EXPECT_FALSE(b_->call().notice());
  EXPECT_TRUE(within(20000, [&] { return inRoomOf(*b_, *a_) && inRoomOf(*a_, *b_); }));
}

TEST_F(VoiceCall, TenPercentLossOnAsUplinkMakesBGradeAPoor) {
  ASSERT_TRUE(startServer());
  TonePlayer tone("mic_src", 0.25);  // A sends all the time: silence would not be sent
  ASSERT_TRUE(tone.ok());
  callOfTwo();
  const std::int64_t ann = a_->myId();
  auto gradeAtB = [&]() -> std::optional<LinkGrade> {
    const auto& links = b_->call().friendLinks();
    const auto it = links.find(ann);
    return it == links.end() ? std::nullopt : std::optional<LinkGrade>(it->second.grade());
  };
  ASSERT_TRUE(within(30000, [&] { return gradeAtB() == LinkGrade::good; })) << "a clean link grades good first";
  EXPECT_FALSE(b_->call().troubled().count(ann));

  const QString room = QStringLiteral("voice-%1").arg(a_->channel(QStringLiteral("lounge")));
  ASSERT_TRUE(server_->control(QStringLiteral("room-shape %1 u%2 0 10 0").arg(room).arg(ann)));
  ASSERT_TRUE(within(40000, [&] { return gradeAtB() == LinkGrade::poor; })) << "10 % loss grades poor";
  EXPECT_TRUE(b_->call().troubled().count(ann));
  EXPECT_GE(b_->call().friendLinks().at(ann).loss, 5.0);
}

}  // namespace
}  // namespace tovrin::app::testing
