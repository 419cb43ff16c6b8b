/*
 * Covers what the user's own controls do to a call: mode, talk key, mute, deafen and levelling,
 * along with mutes by an admin and the levels of other senders. Each change is followed to its
 * effects, which are the microphone and playback calls on the transport, the voice state frames
 * and the cues. Most take effect at once; a key release and a level report may wait for the fake
 * clock.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/tests/voice/call_fixture.h"
#include "app/voice/call_controller.h"

namespace tovrin::app {
namespace {

using testing::CallTest;
using testing::kChannel;

// Three things must agree: the call is connected, the user is not muted, and the mode lets sound
// through. The key opens pushToTalk, closes pushToMute and is irrelevant to the other modes, so
// pushToMute with the key held is silent.
TEST_F(CallTest, TransmittingOnlyWhenConnectedAndByMode) {
  struct Case {
    PttMode mode;
    bool held;
    bool muted;
    bool transmits;
  };
  const Case cases[] = {
      {PttMode::open, false, false, true},        {PttMode::voiceActivity, false, false, true},
      {PttMode::pushToTalk, false, false, false}, {PttMode::pushToTalk, true, false, true},
      {PttMode::pushToMute, false, false, true},  {PttMode::pushToMute, true, false, false},
      {PttMode::open, false, true, false},        {PttMode::pushToTalk, true, true, false},
  };
  for (const auto& c : cases) {
    call = makeCall();
    call->setMode(c.mode);
    // The second argument skips the release delay, so each row starts from a definite key state.
    call->setPttHeld(c.held, true);
    call->setMuted(c.muted);
    EXPECT_FALSE(call->transmitting()) << "idle";
    call->join(kChannel);
    EXPECT_FALSE(call->transmitting()) << "joining";
    token();
    EXPECT_EQ(call->transmitting(), c.transmits) << static_cast<int>(c.mode) << c.held << c.muted;
    call->dispose();
  }
}

// A mute set before the call carries into it. The microphone must not open even briefly, hence no
// "mic on" at all, and the first report already says muted.
TEST_F(CallTest, MutedUserWhoJoinsNeverTransmits) {
  call->setMuted(true);
  connected();
  EXPECT_EQ(transport.count("mic on"), 0);
  EXPECT_EQ(transport.count("mic off"), 1);
  ASSERT_TRUE(lastState());
  EXPECT_TRUE(lastState()->muted);
}

TEST_F(CallTest, UnmuteWhileDeafenedStillReportsMutedWithoutCue) {
  connected();
  call->setDeafened(true);
  clearRecords();
  call->setMuted(false);
  ASSERT_TRUE(lastState());
  // A deafened user is reported as muted whatever their own mute flag says, so unmuting alone does
  // not change what others see.
  EXPECT_TRUE(lastState()->muted);
  EXPECT_TRUE(lastState()->deafened);
  EXPECT_TRUE(cues.empty());
}

TEST_F(CallTest, MuteDeafenClearsBothInOneFrame) {
  connected();
  call->setMuted(true);
  call->setDeafened(true);
  clearRecords();
  // Clears two flags with one frame, so others do not see a state in between, and plays the
  // undeafened cue alone.
  call->setMuteDeafen();
  EXPECT_EQ(sent<ClientVoiceState>(), 1);
  EXPECT_FALSE(lastState()->muted);
  EXPECT_FALSE(lastState()->deafened);
  EXPECT_EQ(cues, std::vector<Cue>{Cue::undeafened});
  EXPECT_TRUE(transport.calls.contains("playback on"));
  EXPECT_TRUE(transport.calls.contains("mic on"));
}

TEST_F(CallTest, DeafenPlaysOnlyItsCueAndSwitchesPlayback) {
  connected();
  clearRecords();
  call->setDeafened(true);
  EXPECT_EQ(cues, std::vector<Cue>{Cue::deafened});
  EXPECT_TRUE(transport.calls.contains("playback off"));
  EXPECT_TRUE(transport.calls.contains("mic off"));
  // Repeating the state adds no frame; the count of 1 is from the first call.
  call->setDeafened(true);
  EXPECT_EQ(sent<ClientVoiceState>(), 1) << "unchanged deafen sends nothing";
}

TEST_F(CallTest, PushToTalkReleaseWaitsForTheDelay) {
  call->setMode(PttMode::pushToTalk);
  call->setReleaseDelayMs(300);
  connected();
  call->setPttHeld(true);
  clearRecords();
  // A release and a press within 300 ms: nothing at all.
  call->setPttHeld(false);
  advance(299);
  call->setPttHeld(true);
  // Runs well past the 300 ms of the first release, to show that the new press cancelled it and
  // did not merely hide it.
  advance(1000);
  EXPECT_TRUE(cues.empty());
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(transport.calls.isEmpty());
  EXPECT_TRUE(call->transmitting());
  // A release held longer: pttOff and the microphone stop after 300 ms.
  call->setPttHeld(false);
  advance(299);
  EXPECT_TRUE(call->transmitting());
  advance(1);
  EXPECT_FALSE(call->transmitting());
  EXPECT_EQ(cues, std::vector<Cue>{Cue::pttOff});
  EXPECT_EQ(transport.calls, QStringList{"mic off"});
}

TEST_F(CallTest, ReleaseNowSkipsTheDelayAndPushToMuteHasNoCues) {
  call->setMode(PttMode::pushToTalk);
  call->setReleaseDelayMs(300);
  connected();
  call->setPttHeld(true);
  cues.clear();
  // With `true` the release takes effect at once, although 300 ms are configured.
  call->setPttHeld(false, true);
  EXPECT_FALSE(call->transmitting());
  EXPECT_EQ(cues, std::vector<Cue>{Cue::pttOff});

  call->setMode(PttMode::pushToMute);
  clearRecords();
  call->setPttHeld(true);
  EXPECT_EQ(transport.calls, QStringList{"mic off"});
  // No time passes before the check, so the delay does not hold back pushToMute: its release opens
  // the microphone again immediately.
  call->setPttHeld(false);
  EXPECT_EQ(transport.calls, (QStringList{"mic off", "mic on"}));
  EXPECT_TRUE(cues.empty());
}

// On the clock: 3 goes out at 0 ms, 4 at 1000 and 7 at 2000 are held back, and at 10000 the latest
// value, 7, is sent. The 4 is skipped for good.
TEST_F(CallTest, LevelledReportsAreThrottledToTenSeconds) {
  connected();
  frames.clear();
  call->setLevelled(3);
  advance(1000);
  call->setLevelled(4);
  advance(1000);
  call->setLevelled(7);
  ASSERT_EQ(sent<ClientVoiceState>(), 1);
  EXPECT_EQ(lastState()->levelled, 3);
  advance(7999);
  EXPECT_EQ(sent<ClientVoiceState>(), 1);
  advance(1);
  ASSERT_EQ(sent<ClientVoiceState>(), 2);
  EXPECT_EQ(lastState()->levelled, 7);
  // A change under 2 dB is not reported, even after the throttle.
  call->setLevelled(8);
  // 8 differs from the reported 7 by 1 dB, so waiting twice the throttle still brings no frame.
  advance(20000);
  EXPECT_EQ(sent<ClientVoiceState>(), 2);
}

// A failed hand-over leaves the call connected with `micFailed` set. There is no timed retry here;
// muting and unmuting gives the microphone another chance, and success clears the flag.
TEST_F(CallTest, FailedMicHandOverIsRetriedOnTheNextChange) {
  transport.micError = "device busy";
  connected();
  EXPECT_TRUE(call->micFailed());
  transport.micError.reset();
  call->setMuted(true);
  settle();
  call->setMuted(false);
  settle();
  EXPECT_FALSE(call->micFailed());
  EXPECT_EQ(transport.calls.last(), "mic on");
}

TEST_F(CallTest, MutedByAnAdmin) {
  connected();
  ServerMutedBy by;
  by.by = 3;
  cues.clear();
  frames.clear();
  server(by);
  EXPECT_TRUE(call->muted());
  EXPECT_EQ(call->notice(), UserLine::bound(TextKey::mutedByLine, "user3"));
  EXPECT_EQ(cues, std::vector<Cue>{Cue::muted});
  EXPECT_EQ(sent<ClientVoiceState>(), 1);
  // Deafened but not muted: muted without a frame.
  call->setMuted(false);
  call->setDeafened(true);
  frames.clear();
  // While deafened the frames already say muted, so this mute tells the server nothing new. The
  // user's own flag must still change, or undeafening would open the microphone.
  server(by);
  EXPECT_TRUE(call->muted());
  EXPECT_TRUE(frames.empty());
}

// The level table is built from what the server says of each room. A member listed without a level
// loses the old value, and the transport is given the table only when it differs from the last
// one.
TEST_F(CallTest, SenderLevelsFollowStatesRostersAndReady) {
  auto member = [](std::int64_t user, std::optional<qint64> levelled) {
    VoiceMemberState s;
    s.user = user;
    s.levelled = levelled;
    return s;
  };
  ServerVoiceRoster roster;
  roster.channelId = 1;
  roster.members = {10, 11};
  roster.states = {member(10, 4), member(11, -3)};
  server(roster);
  EXPECT_EQ(call->senderLevels(), (std::map<std::int64_t, int>{{10, 4}, {11, -3}}));
  // 11 moves to room 2 without a state there: its value goes; the old room's roster without it
  // changes nothing more.
  ServerVoiceRoster second;
  second.channelId = 2;
  second.members = {11};
  server(second);
  roster.members = {10};
  roster.states = {member(10, 4)};
  // The table is already {10: 4}, so the same roster must not produce a call.
  transport.calls.clear();
  server(roster);
  EXPECT_EQ(call->senderLevels(), (std::map<std::int64_t, int>{{10, 4}}));
  EXPECT_TRUE(transport.calls.isEmpty()) << "unchanged table is not handed on";
  // `levelled` stays unset, which removes user 10's entry and hands the transport an empty table.
  ServerVoiceState state;
  state.user = 10;
  server(state);
  EXPECT_TRUE(call->senderLevels().empty());
  EXPECT_EQ(transport.calls, QStringList{"senderLevels "});
  ServerReady ready;
  VoiceRoom room;
  room.channelId = 3;
  room.members = {12};
  room.states = {member(12, 2)};
  ready.voice = {room};
  server(ready);
  EXPECT_EQ(call->senderLevels(), (std::map<std::int64_t, int>{{12, 2}}));
}

TEST_F(CallTest, ReconnectCuesAndDisconnectedOnce) {
  connected();
  cues.clear();
  room(TransportReconnecting{});
  // A repeated event while already reconnecting must not play the disconnected cue again.
  room(TransportReconnecting{});
  EXPECT_TRUE(call->reconnecting());
  room(TransportReconnected{});
  EXPECT_FALSE(call->reconnecting());
  EXPECT_EQ(cues, (std::vector<Cue>{Cue::disconnected, Cue::reconnected}));
}

}  // namespace
}  // namespace tovrin::app
