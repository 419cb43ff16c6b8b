/*
 * Walks a call through its phases: idle, joining, connecting, connected, resuming and back to
 * idle. A join sends a frame, the matching token starts the connect, a lost room leads to timed
 * resume attempts, and whatever ends the call may set a notice and play a cue. The tests play the
 * server and the room through the helpers of CallTest, move the fake clock to just before and
 * exactly onto a deadline, then compare phase, frames, cues and transport calls. A token has to
 * follow a join, as an unasked one is ignored.
 */
#include "app/voice/call_controller.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/tests/platform/log_lines.h"
#include "app/tests/voice/call_fixture.h"

namespace tovrin::app {
namespace {

using testing::CallTest;
using testing::kChannel;
using testing::kOther;

TEST_F(CallTest, JoinConnectsWithTheTokenAndPlaysJoined) {
  call->join(kChannel);
  EXPECT_EQ(call->phase(), CallPhase::joining);
  // The join frame leaves within `join` itself; nothing has been settled yet.
  ASSERT_EQ(joins().size(), 1u);
  EXPECT_FALSE(joins()[0].resume);
  token();
  EXPECT_EQ(call->phase(), CallPhase::connected);
  EXPECT_EQ(transport.calls.first(), "connect wss://lk tok");
  EXPECT_EQ(cues, std::vector<Cue>{Cue::joined});
  EXPECT_EQ(call->remotes(), std::set<std::int64_t>{});
  EXPECT_EQ(transport.count("mic on"), 1);
}

// A token counts only for the channel being joined: one for channel 6 during a join of 5 must not
// start a connect.
TEST_F(CallTest, IgnoredTokensAndErrorsChangeNothing) {
  token();  // idle
  EXPECT_TRUE(transport.calls.isEmpty());
  call->join(kChannel);
  token(kOther);
  EXPECT_EQ(call->phase(), CallPhase::joining);
  // None of these codes is a refusal of the join, so the call goes on waiting for its token. The
  // codes that do end it are listed in JoinRefusalsSetTheirNotice.
  for (const char* code : {"rate_limited", "forbidden", "internal", ""}) {
    error(code);
    EXPECT_EQ(call->phase(), CallPhase::joining) << code;
  }
  EXPECT_TRUE(transport.calls.isEmpty());
}

TEST_F(CallTest, WithoutLiveKitJoinOnlySetsTheNotice) {
  // Taken away after the controller was built, which works because the address is asked for at
  // join time. No frame goes out, so the server does not list the user in a room that cannot be
  // reached.
  url.reset();
  call->join(kChannel);
  EXPECT_EQ(call->phase(), CallPhase::idle);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(call->notice(), UserLine::fixed(TextKey::callOldBackendLine));
}

TEST_F(CallTest, SwitchDisconnectsTheOldRoomWithoutVoiceLeave) {
  connected();
  clearRecords();
  call->join(kOther);
  settle();
  // The join of the new channel is the only frame expected; a leave beside it would be a second,
  // competing change of the user's channel.
  EXPECT_EQ(sent<ClientVoiceLeave>(), 0);
  ASSERT_EQ(joins().size(), 1u);
  EXPECT_EQ(joins()[0].channelId, kOther);
  EXPECT_EQ(transport.calls, QStringList{"disconnect"});
  // The room's own `left` echo arrives while joining and is ignored.
  EXPECT_EQ(call->phase(), CallPhase::joining);
  EXPECT_EQ(call->channel(), kOther);
}

// Joining the same channel depends on the phase. Connected, it is a no-op; resuming, it drops the
// timed attempts and asks afresh, with `resume` false.
TEST_F(CallTest, JoiningTheCurrentChannelDoesNothingButRestartsAResumingCall) {
  connected();
  clearRecords();
  call->join(kChannel);
  EXPECT_TRUE(frames.empty());
  room(TransportDisconnected{DisconnectKind::lost});
  ASSERT_EQ(call->phase(), CallPhase::resuming);
  call->join(kChannel);
  settle();
  ASSERT_EQ(joins().size(), 1u);
  EXPECT_FALSE(joins()[0].resume);
  EXPECT_EQ(call->phase(), CallPhase::joining);
}

TEST_F(CallTest, FourFailedResumesEndLostWithOneDisconnectedCue) {
  connected();
  clearRecords();
  room(TransportDisconnected{DisconnectKind::lost});
  ASSERT_EQ(call->phase(), CallPhase::resuming);
  // Waits of 1, 3, 8 and 20 s, each ask unanswered for 10 s.
  const std::int64_t schedule[] = {1000, 3000, 8000, 20000};
  for (int i = 0; i < 4; ++i) {
    // Stops 1 ms short to show that the ask is not early; the next millisecond must bring it.
    advance(schedule[i] - 1);
    EXPECT_EQ(joins().size(), static_cast<std::size_t>(i)) << "asked early, attempt " << i;
    advance(1);
    ASSERT_EQ(joins().size(), static_cast<std::size_t>(i + 1));
    EXPECT_TRUE(joins().back().resume);
    advance(9999);
    EXPECT_EQ(call->phase(), CallPhase::resuming);
    advance(1);
  }
  EXPECT_EQ(call->phase(), CallPhase::idle);
  EXPECT_EQ(call->notice(), UserLine::fixed(TextKey::callLostLine));
  // Counted from before the drop, so this covers the loss and the final end together: the user
  // hears it once.
  EXPECT_EQ(count(Cue::disconnected), 1);
  EXPECT_EQ(sent<ClientVoiceLeave>(), 1);
}

TEST_F(CallTest, ResumeWithATokenReconnects) {
  connected();
  room(TransportDisconnected{DisconnectKind::lost});
  advance(1000);
  // Removes the sounds of joining and of the drop, leaving just what the resume plays:
  // reconnected, not joined.
  cues.clear();
  token();
  EXPECT_EQ(call->phase(), CallPhase::connected);
  EXPECT_EQ(cues, std::vector<Cue>{Cue::reconnected});
}

TEST_F(CallTest, FailedResumeConnectCountsAsAnAttempt) {
  connected();
  room(TransportDisconnected{DisconnectKind::lost});
  advance(1000);
  // Set after the first connect went through, so it hits the resume's connect alone.
  transport.connectError = "refused";
  token();
  EXPECT_EQ(call->phase(), CallPhase::resuming);
  // A baseline of 2, the first join and the first resume ask. The failed connect uses up attempt
  // one, so the next wait is 3 s and not 1 s again.
  const auto asked = joins().size();
  advance(2999);
  EXPECT_EQ(joins().size(), asked);
  advance(1);
  EXPECT_EQ(joins().size(), asked + 1) << "the second attempt waits 3 s";
}

TEST_F(CallTest, NotInVoiceInsideTheReadyWindowKeepsAskingUncounted) {
  connected();
  room(TransportDisconnected{DisconnectKind::lost});
  clearRecords();
  call->onReadyAgain();  // resuming: asks now, with the 70 s window running
  ASSERT_EQ(joins().size(), 1u);
  std::int64_t elapsed = 0;
  // Runs 34 times and ends at 68000 ms. The strict bound keeps the loop from landing on 70000,
  // where the next ask and the end of the window would fall together.
  while (elapsed + 2000 < 70000) {
    error("not_in_voice");
    advance(2000);
    elapsed += 2000;
  }
  EXPECT_EQ(call->phase(), CallPhase::resuming);
  EXPECT_EQ(joins().size(), static_cast<std::size_t>(1 + elapsed / 2000));
  advance(70000 - elapsed);  // the window ends
  const auto asked = joins().size();
  // A wait of 3 s is the one that follows a first failure, which shows that the 34 refusals inside
  // the window were not counted. Four counted ones would have ended the call.
  error("not_in_voice");  // now a failed attempt: the next ask waits 3 s
  advance(2000);
  EXPECT_EQ(joins().size(), asked);
  advance(1000);
  EXPECT_EQ(joins().size(), asked + 1);
}

// Being removed from the room is read against the channel the server lists for the user at that
// moment. Still listed in 5 means the room dropped us and is worth resuming; another channel or
// none means the call went elsewhere.
TEST_F(CallTest, RemovedResumesWhileListedElseTheCallMoved) {
  struct Case {
    std::optional<std::int64_t> listed;
    CallPhase phase;
    bool movedNotice;
  };
  const Case cases[] = {
      {kChannel, CallPhase::resuming, false},
      {kOther, CallPhase::idle, true},
      {std::nullopt, CallPhase::idle, true},
  };
  for (const auto& c : cases) {
    call = makeCall();
    // Back to the joined channel before connecting, so that the row's value takes effect only at
    // the removal.
    listedIn = kChannel;
    connected();
    listedIn = c.listed;
    frames.clear();
    room(TransportDisconnected{DisconnectKind::removed});
    EXPECT_EQ(call->phase(), c.phase) << c.listed.value_or(-1);
    EXPECT_EQ(call->notice() == UserLine::fixed(TextKey::callMovedLine), c.movedNotice);
    EXPECT_EQ(sent<ClientVoiceLeave>(), 0);
    // The next row builds its controller before the assignment destroys this one, and both use the
    // same transport, so this one is shut down first.
    call->dispose();
  }
}

// In LiveKit this reason means that another client joined under the same identity. The user is
// still in voice there, so this side ends without a leave frame, which would speak for that user.
TEST_F(CallTest, DuplicateIdentityGoesIdleWithoutFramesOrTransportCalls) {
  connected();
  clearRecords();
  room(TransportDisconnected{DisconnectKind::duplicateIdentity});
  EXPECT_EQ(call->phase(), CallPhase::idle);
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(transport.calls.isEmpty());
  EXPECT_EQ(call->notice(), UserLine::fixed(TextKey::callMovedLine));
}

// One controller serves all rows, since a refusal puts it back to idle and ready to join.
// `not_in_voice` ends a first join at once, while a resuming or rejoining call may retry on it.
TEST_F(CallTest, JoinRefusalsSetTheirNotice) {
  const std::pair<const char*, TextKey> cases[] = {{"not_voice_channel", TextKey::notVoiceChannelLine},
                                                   {"channel_not_found", TextKey::channelGoneLine},
                                                   {"not_in_voice", TextKey::callMovedLine},
                                                   {"wrong_backend", TextKey::callOldBackendLine}};
  for (const auto& [code, line] : cases) {
    call->join(kChannel);
    error(code);
    EXPECT_EQ(call->phase(), CallPhase::idle) << code;
    EXPECT_EQ(call->notice(), UserLine::fixed(line)) << code;
  }
}

// After `onReadyAgain` the server has yet to confirm the call, so state changes are held back.
// Unmuting and muting in between collapse into one frame with the final value, muted, once the
// token is there.
TEST_F(CallTest, HeldStateGoesOutOnlyWithTheNextToken) {
  connected();
  call->setMuted(true);
  frames.clear();
  call->onReadyAgain();
  ASSERT_EQ(joins().size(), 1u);
  EXPECT_TRUE(joins()[0].resume);
  call->setMuted(false);
  call->setMuted(true);
  EXPECT_EQ(sent<ClientVoiceState>(), 0);
  token();
  EXPECT_EQ(sent<ClientVoiceState>(), 1);
  EXPECT_TRUE(lastState()->muted);
  EXPECT_EQ(call->phase(), CallPhase::connected);
}

// A connected call refused with `not_in_voice` asks again after 5 s as long as the user is listed
// in its channel. Listed elsewhere, the same refusal ends it.
TEST_F(CallTest, RefusedRejoinRetriesEveryFiveSecondsOrEndsWhenMovedAway) {
  connected();
  frames.clear();
  call->onReadyAgain();
  error("not_in_voice");
  advance(4999);
  EXPECT_EQ(joins().size(), 1u);
  advance(1);
  EXPECT_EQ(joins().size(), 2u);
  listedIn = kOther;
  error("not_in_voice");
  EXPECT_EQ(call->phase(), CallPhase::idle);
  EXPECT_EQ(call->notice(), UserLine::fixed(TextKey::callMovedLine));
}

TEST_F(CallTest, FirstConnectLimitedToFifteenSeconds) {
  // The connect never answers, so only the time limit can end it: still connecting at 14999 ms,
  // idle at 15000.
  transport.holdConnect = true;
  call->join(kChannel);
  token();
  advance(14999);
  EXPECT_EQ(call->phase(), CallPhase::connecting);
  advance(1);
  EXPECT_EQ(call->phase(), CallPhase::idle);
  EXPECT_EQ(call->notice(), UserLine::fixed(TextKey::callNoConnectLine));
  EXPECT_EQ(count(Cue::disconnected), 1);
  EXPECT_EQ(sent<ClientVoiceLeave>(), 1);
  EXPECT_EQ(transport.count("disconnect"), 1);
}

TEST_F(CallTest, AFailedConnectIsLoggedWithTheRoomsCauseCutAndEscaped) {
  struct Case {
    std::optional<std::string> roomSays;  // none: the connect never answers
    QString line;
  };
  const Case cases[] = {
      {"refused: token expired", QStringLiteral("connect failed: RoomClientError: refused: token expired")},
      {"refused: a\nfake line\u202E",
       QStringLiteral("connect failed: RoomClientError: refused: a\\u{000a}fake line\\u{202e}")},
      {std::nullopt, QStringLiteral("connect failed: TimeoutFailure")},
  };
  for (const auto& c : cases) {
    call = makeCall();
    test::LogMessages logs(QStringLiteral("call"));
    transport.connectError = c.roomSays;
    // A row without text holds the connect open, and the 15 s below then produce the timeout.
    transport.holdConnect = !c.roomSays;
    call->join(kChannel);
    token();
    advance(15000);
    EXPECT_EQ(call->notice(), UserLine::fixed(TextKey::callNoConnectLine));
    EXPECT_TRUE(logs.all().contains(c.line)) << logs.all().join('|').toStdString();
  }
}

// Leaving disconnects, which makes the held connect fail after the call has already gone idle.
// That late failure must not be shown as a connection problem.
TEST_F(CallTest, LeaveDuringConnectWinsOverTheCancelledConnect) {
  transport.holdConnect = true;
  call->join(kChannel);
  token();
  call->leave();
  settle();
  // The transport failed the held connect with "connect cancelled": no notice, no cue.
  EXPECT_EQ(call->phase(), CallPhase::idle);
  EXPECT_FALSE(call->notice().has_value());
  EXPECT_EQ(cues, std::vector<Cue>{Cue::left});
  EXPECT_FALSE(transport.up);
}

TEST_F(CallTest, ConnectThatSucceedsAfterLeaveLeavesNoRoom) {
  transport.holdConnect = true;
  // Now the disconnect leaves the pending connect alone, so it can still succeed later.
  transport.disconnectCancels = false;
  call->join(kChannel);
  token();
  call->leave();
  settle();
  transport.held.back()->succeed();
  settle();
  EXPECT_EQ(call->phase(), CallPhase::idle);
  EXPECT_FALSE(transport.up);
  // One for the leave and one for the room that came up afterwards; without the second the user
  // would stay connected to a room that the call no longer knows.
  EXPECT_EQ(transport.count("disconnect"), 2);
}

TEST_F(CallTest, SecondSwitchDuringTheFirstStopsItSilently) {
  connected();
  clearRecords();
  transport.holdDisconnect = true;
  // Both switches wait for a disconnect of their own, entry 0 for channel 6 and entry 1 for
  // channel 7, and neither sends its join before that has ended.
  call->join(kOther);
  call->join(7);
  settle();
  EXPECT_TRUE(joins().empty());
  // The first switch's disconnect ends last: it finds a newer join and stops.
  transport.heldDisconnects[1]->succeed();
  transport.heldDisconnects[0]->succeed();
  settle();
  ASSERT_EQ(joins().size(), 1u);
  EXPECT_EQ(joins()[0].channelId, 7);
  EXPECT_EQ(call->channel(), 7);
}

TEST_F(CallTest, RemotesPlayFriendCuesOnlyAfterTheFirstReport) {
  // These two are present at connect and form the baseline. Against it the report {2, 3} means
  // that 3 came and 1 went, while 2 makes no sound.
  transport.remotes = {1, 2};
  connected();
  cues.clear();
  room(RemotesChanged{{2, 3}});
  EXPECT_EQ(cues, (std::vector<Cue>{Cue::friendJoined, Cue::friendLeft}));
}

TEST_F(CallTest, RemovedByAdminEndsTheCallWithItsLine) {
  connected();
  frames.clear();
  ServerRemovedBy removed;
  removed.by = 9;
  removed.channelId = kChannel;
  server(removed);
  EXPECT_EQ(call->phase(), CallPhase::idle);
  EXPECT_EQ(call->notice(), UserLine::bound(TextKey::removedByLine, "user9", "Lounge"));
  // The server made the removal itself, so it is not told again.
  EXPECT_EQ(sent<ClientVoiceLeave>(), 0);
  EXPECT_EQ(cues.back(), Cue::left);
}

}  // namespace
}  // namespace tovrin::app
