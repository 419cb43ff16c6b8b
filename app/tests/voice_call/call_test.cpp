// Two clients in one voice channel, each through its own voice session and the real media room,
// on the local server's own rooms and on a real livekit-server: tones heard both ways under mute,
// deafen and a friend's volume, the speaking marks, a camera, and what an admin's kick, a join
// from another device and a restart of the media server do to the call; on the local rooms also
// the old voice backend and a lossy uplink.
#include <gtest/gtest.h>

#include "app/tests/voice_call/call_fixture.h"
#include "app/voice/camera_track.h"
#include "os/camera/synthetic_camera.h"
#include "room/client/camera_frames.h"

namespace tovrin::app::testing {
namespace {

constexpr double kToneDb = -15.05;  // the RMS of a 0.25 peak

TEST_P(VoiceCall, TonesGoBothWaysAndFollowMuteDeafenAndAFriendsVolume) {
  ASSERT_TRUE(startServer());
  TonePlayer toneA("mic_src", 0.25);  // -15 dBFS RMS into A's microphone
  TonePlayer toneB("mic_b_src", 0.0);
  Recorder atA("spk_a.monitor");
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(toneA.ok() && toneB.ok() && atA.ok() && atB.ok());
  callOfTwo();

  EXPECT_NEAR(steadyLevel(atB, 1500), kToneDb, 3.0) << "A's tone comes out of B's speaker";
  a_->voice()->setMuted(true);
  EXPECT_LT(steadyLoudest(atB), -70.0) << "muted A is silent at B";
  // B speaks without the native chain: its denoiser, level control and echo canceller (which
  // takes out what sounds like A's tone at B) shape its level, so only its arrival is measured.
  toneB.setPeak(0.25);
  EXPECT_TRUE(heardWithin(atA, 10000)) << "B's tone comes out of A's speaker, A's mute notwithstanding";
  toneB.setPeak(0.0);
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

TEST_P(VoiceCall, TheSpeakingMarksFollowWhoIsHeard) {
  ASSERT_TRUE(startServer());
  TonePlayer toneA("mic_src", 0.25);
  ASSERT_TRUE(toneA.ok());
  callOfTwo();
  const std::set<std::int64_t> onlyA{a_->myId()};
  ASSERT_TRUE(within(15000, [&] { return b_->call().speakers() == onlyA; })) << "B marks A, not its silent self";
  EXPECT_TRUE(within(15000, [&] { return a_->call().speakers() == onlyA; })) << "A marks itself";

  a_->voice()->setMuted(true);
  EXPECT_TRUE(within(15000, [&] { return b_->call().speakers().empty(); })) << "muted A is no longer marked";
  a_->voice()->setMuted(false);
  EXPECT_TRUE(within(15000, [&] { return b_->call().speakers() == onlyA; })) << "the mark is back with the sound";
}

TEST_P(VoiceCall, AsCameraArrivesAsFramesAtB) {
  ASSERT_TRUE(startServer());
  ClientSetup a = devicesOf(QStringLiteral("quiet_mic"), QStringLiteral("spk_a"));
  a.cameras = std::make_shared<os::camera::SyntheticCameras>();
  ClientSetup b = devicesOf(QStringLiteral("mic_b"), QStringLiteral("spk_b"));
  b.cameras = std::make_shared<os::camera::SyntheticCameras>();
  callOfTwo(a, b);
  b_->call().setPaneShown(true);

  ASSERT_TRUE(a_->run(a_->call().setCamera(true)));
  ASSERT_TRUE(within(15000, [&] { return a_->call().cameraOn(); })) << a_->notice().toStdString();
  auto frames = [&]() -> quint64 {
    const auto& cameras = b_->call().cameras();
    const auto it = cameras.find(a_->myId());
    return it != cameras.end() && it->second.track && it->second.track->frames() ? it->second.track->frames()->pushed()
                                                                                 : 0;
  };
  auto atB = [&]() -> std::string {
    const auto& cameras = b_->call().cameras();
    const auto it = cameras.find(a_->myId());
    return it == cameras.end() ? "no camera of A" : it->second.track ? "a track of A" : "A's camera without a track";
  };
  ASSERT_TRUE(within(20000, [&] { return frames() > 0; })) << "A's camera shows at B; B has " << atB();
  const quint64 first = frames();
  EXPECT_TRUE(within(10000, [&] { return frames() >= first + 10; })) << "and its pictures keep coming";
  const auto picture = b_->call().cameras().at(a_->myId()).track->frames()->latest();
  ASSERT_TRUE(picture);
  EXPECT_GT(picture->width(), 2) << "a real picture, not the server's blank end frame";

  ASSERT_TRUE(a_->run(a_->call().setCamera(false)));
  EXPECT_TRUE(within(15000, [&] {
    const auto& cameras = b_->call().cameras();
    const auto it = cameras.find(a_->myId());
    return it == cameras.end() || !it->second.track;
  })) << "the camera turned off leaves B's pane";
}

TEST_P(VoiceCall, OneWhoJoinsHearsWhoAlreadySpeaks) {
  ASSERT_TRUE(startServer());
  TonePlayer toneA("mic_src", 0.25);
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(toneA.ok() && atB.ok());
  a_ = client(QStringLiteral("ann"), speakingThroughTheChain(QStringLiteral("virtual_mic"), QStringLiteral("spk_a")));
  ASSERT_TRUE(a_->joinCall(QStringLiteral("lounge")));
  ASSERT_TRUE(within(10000, [&] { return a_->call().transmitting(); }));
  pump(1000);  // A's sound is on its way before B comes
  b_ = client(QStringLiteral("bob"), QStringLiteral("quiet_mic"), QStringLiteral("spk_b"));
  ASSERT_TRUE(b_->joinCall(QStringLiteral("lounge")));
  EXPECT_TRUE(heardWithin(atB, 10000)) << "B hears A from its first call";
  EXPECT_NEAR(steadyLevel(atB, 300), kToneDb, 3.0);
}

TEST_P(VoiceCall, OneAlreadyInTheCallHearsWhoJoinsSpeaking) {
  ASSERT_TRUE(startServer());
  TonePlayer toneA("mic_src", 0.25);
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(toneA.ok() && atB.ok());
  b_ = client(QStringLiteral("bob"), QStringLiteral("quiet_mic"), QStringLiteral("spk_b"));
  ASSERT_TRUE(b_->joinCall(QStringLiteral("lounge")));
  // A's microphone is published after B's join, so B takes it from the room's news of a track.
  a_ = client(QStringLiteral("ann"), speakingThroughTheChain(QStringLiteral("virtual_mic"), QStringLiteral("spk_a")));
  ASSERT_TRUE(a_->joinCall(QStringLiteral("lounge")));
  EXPECT_TRUE(heardWithin(atB, 10000)) << "B hears A, who joined after it";
  EXPECT_NEAR(steadyLevel(atB, 300), kToneDb, 3.0);
}

TEST_P(VoiceCall, LeavingAndJoiningAgainHearsTheOthersAgain) {
  ASSERT_TRUE(startServer());
  TonePlayer toneA("mic_src", 0.25);
  TonePlayer toneB("mic_b_src", 0.0);
  Recorder atA("spk_a.monitor");
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(toneA.ok() && toneB.ok() && atA.ok() && atB.ok());
  // B's echo canceller takes out what sounds like A's tone at B: B speaks while A is silent.
  auto aHearsB = [&] {
    toneA.setPeak(0.0);
    toneB.setPeak(0.25);
    const bool heard = heardWithin(atA, 10000);
    toneB.setPeak(0.0);
    toneA.setPeak(0.25);
    return heard;
  };
  callOfTwo();
  ASSERT_TRUE(heardWithin(atB, 10000));
  ASSERT_TRUE(aHearsB());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(b_->run(b_->voice()->leave()));
    ASSERT_TRUE(within(10000, [&] { return b_->call().phase() == CallPhase::idle && !inRoomOf(*a_, *b_); }));
    EXPECT_LT(steadyLoudest(atB), -70.0) << "nothing after the leave";
    ASSERT_TRUE(b_->joinCall(QStringLiteral("lounge"))) << b_->notice().toStdString();
    EXPECT_TRUE(heardWithin(atB, 10000)) << "A is heard after joining again";
    // The server may send B's new microphone on the m-line its old one had.
    EXPECT_TRUE(aHearsB()) << "B is heard again by the one who stayed";
  }
}

TEST_P(VoiceCall, AnAdminsKickEndsTheCallWithTheRemovedByLine) {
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

TEST_P(VoiceCall, AJoinFromTheSameUsersOtherDeviceMovesTheCall) {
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

TEST_P(VoiceCall, ARestartOfTheMediaServerBringsTheCallBackWithTheReconnectedCue) {
  QTemporaryDir data;
  ASSERT_TRUE(startServer({QStringLiteral("--data"), data.filePath(QStringLiteral("state.json"))}));
  TonePlayer toneA("mic_src", 0.25);
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(toneA.ok() && atB.ok());
  callOfTwo();
  ASSERT_NEAR(steadyLevel(atB, 1500), kToneDb, 3.0);
  const qint64 epoch = b_->controller->world()->epoch;

  ASSERT_TRUE(servers_.restartMedia()) << servers_.error().toStdString();
  // Four resume attempts 1, 3, 8 and 20 s apart are what the call waits for at most.
  ASSERT_TRUE(within(40000, [&] {
    return b_->call().phase() == CallPhase::connected &&
           std::count(b_->cues.begin(), b_->cues.end(), Cue::reconnected) == 1;
  })) << "B's call is back with the reconnected cue";
  if (media() == Media::relay) {
    EXPECT_GT(b_->controller->world()->epoch, epoch) << "the local server itself restarted";
  }
  EXPECT_EQ(std::count(b_->cues.begin(), b_->cues.end(), Cue::disconnected), 1) << "one cue for the loss";
  EXPECT_EQ(std::count(b_->cues.begin(), b_->cues.end(), Cue::joined), 1) << "the first join only";
  EXPECT_FALSE(b_->call().notice());
  EXPECT_TRUE(within(20000, [&] { return inRoomOf(*b_, *a_) && inRoomOf(*a_, *b_); }));
  EXPECT_TRUE(heardWithin(atB, 20000)) << "A is heard again";
  EXPECT_NEAR(steadyLevel(atB, 300), kToneDb, 3.0);
}

INSTANTIATE_TEST_SUITE_P(OnEachMedium, VoiceCall, ::testing::Values(Media::relay, Media::livekit), mediumName);

// What only the local server's own rooms do: the old backend's refusal and shaped links.
class RelayCall : public CallOfTwo {
 protected:
  RelayCall() : CallOfTwo(Media::relay) {}
};

TEST_F(RelayCall, TheOldVoiceBackendGivesTheOldBackendLine) {
  ASSERT_TRUE(startServer({QStringLiteral("--voice-backend"), QStringLiteral("mesh")}));
  a_ = client(QStringLiteral("ann"), QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
  a_->voice()->join(a_->channel(QStringLiteral("lounge")));
  ASSERT_TRUE(within(15000, [&] { return a_->call().notice().has_value(); }));
  EXPECT_EQ(a_->notice(), QStringLiteral("Calls do not work on this server yet: it still runs the old voice system."));
  EXPECT_EQ(a_->call().phase(), CallPhase::idle);
  EXPECT_EQ(std::count(a_->cues.begin(), a_->cues.end(), Cue::joined), 0);
}

TEST_F(RelayCall, TenPercentLossOnAsUplinkMakesBGradeAPoor) {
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

  ASSERT_TRUE(server().control(QStringLiteral("room-shape %1 u%2 0 10 0").arg(loungeRoom()).arg(ann)));
  ASSERT_TRUE(within(40000, [&] { return gradeAtB() == LinkGrade::poor; })) << "10 % loss grades poor";
  EXPECT_TRUE(b_->call().troubled().count(ann));
  EXPECT_GE(b_->call().friendLinks().at(ann).loss, 5.0);
}

}  // namespace
}  // namespace tovrin::app::testing
