/*
 * Applies server frames to a World and compares the World before with the one after. Two tables
 * drive the parameterised tests, one looking at the whole World and one at a single message in a
 * channel's log. Both start from readyWorld and take pointer identity as the sign of change: a
 * frame with no effect must give back the same WorldPtr. The later tests chain frames, reconnect,
 * query names, count WorldModel's changed signals and check which storage two Worlds share.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QSignalSpy>

#include "app/state/world_model.h"
#include "world_test_support.h"

namespace tovrin::app {
namespace {

using test::frame;
using test::idsOf;

// Me (1), two others in voice room 20, a stream by 3, statuses, activities; a log in channel 10.
const char* kReady = R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"me"},
  "channels":[{"id":10,"name":"general","kind":"text","position":0},{"id":20,"name":"talk","kind":"voice","position":1}],
  "online":[{"id":1,"username":"me"},{"id":2,"username":"ann"},{"id":3,"username":"bob"}],
  "users":[{"id":4,"username":"cid"}],
  "voice":[{"channel_id":20,"members":[2,3],"states":[{"user":3,"muted":true,"deafened":false,"camera":true}]},
           {"channel_id":30,"members":[]}],
  "streams":[{"user":3,"channel_id":20,"title":"game","fps":30,"recording":true,"viewers":[2],"controller":2}],
  "statuses":[{"user":2,"status":"away"},{"user":3,"status":"online"}],
  "activities":[{"user":2,"name":"chess"}],
  "typing":true}})";

// Message 5 takes msgNewText's defaults: channel 10, author id 2, content "hi", and the author
// name "u" although the ready frame calls user 2 "ann".
WorldPtr readyWorld() {
  auto w = World::_apply(World::empty(), frame(kReady));
  return World::_apply(w, frame(test::msgNewText(5)));
}

struct RuleCase {
  // Becomes part of the gtest name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string frameText;
  // Means a new WorldPtr, not a different value: streamViewersEqualStillNew resends the viewers
  // [2] that ready already set and still expects true.
  bool changes;
  // Null where pointer identity says enough; the test then skips it.
  std::function<void(const World&)> check;
};

class WorldRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(WorldRules, AppliesFrame) {
  const RuleCase& c = GetParam();
  const WorldPtr before = readyWorld();
  // A copy by value taken before the frame is applied, because before itself would show no
  // difference if _apply edited the old World in place.
  const World snapshot = *before;
  const WorldPtr after = World::_apply(before, frame(c.frameText));
  EXPECT_EQ(after != before, c.changes);
  EXPECT_EQ(*before, snapshot) << "the old World must not change";
  if (c.check) {
    c.check(*after);
  }
}

const RuleCase kRuleCases[] = {
    {"typing", R"({"t":"typing","d":{"channel_id":10,"user":2}})", false, nullptr},
    {"pong", R"({"t":"pong","d":{"id":2147483648}})", false, nullptr},
    {"error", R"({"t":"error","d":{"code":"x","message":"y"}})", false, nullptr},
    {"unknownTag", R"({"t":"brand_new","d":{}})", false, nullptr},
    {"statusOnlineWithoutEntry", R"({"t":"status","d":{"user":4,"status":"online"}})", false, nullptr},
    {"statusSameAway", R"({"t":"status","d":{"user":2,"status":"away"}})", false, nullptr},
    {"statusAwayAdds", R"({"t":"status","d":{"user":4,"status":"away"}})", true,
     [](const World& w) { EXPECT_EQ(w.statuses.value(4), UserStatus::away); }},
    {"statusOnlineRemoves", R"({"t":"status","d":{"user":2,"status":"online"}})", true,
     [](const World& w) { EXPECT_FALSE(w.statuses.contains(2)); }},
    {"activityCleared", R"({"t":"activity","d":{"user":2}})", true,
     [](const World& w) { EXPECT_FALSE(w.activities.contains(2)); }},
    {"activityClearedNone", R"({"t":"activity","d":{"user":4}})", false, nullptr},
    {"activitySame", R"({"t":"activity","d":{"user":2,"name":"chess"}})", false, nullptr},
    {"presenceOffline", R"({"t":"presence","d":{"user":{"id":2,"username":"ann2"},"online":false}})", true,
     [](const World& w) {
       // Going offline takes user 2 out of online, room 20, activities and statuses, but the users
       // entry stays and takes the new name from the frame.
       EXPECT_FALSE(w.online.contains(2));
       EXPECT_EQ(w.rooms.find(20)->members, (QList<qint64>{3}));
       EXPECT_FALSE(w.activities.contains(2));
       EXPECT_FALSE(w.statuses.contains(2));
       EXPECT_EQ(w.users.find(2)->username, QStringLiteral("ann2"));
     }},
    {"presenceLastMemberDropsRoom",
     R"({"t":"presence","d":{"user":{"id":3,"username":"bob"},"online":true,"voice_channel":40}})", true,
     [](const World& w) {
       // User 3 moves from room 20 to room 40. Room 20 still has user 2 and so stays, but the
       // camera and badge entries of user 3 must leave together with the member.
       EXPECT_EQ(w.rooms.find(20)->members, (QList<qint64>{2}));
       EXPECT_FALSE(w.rooms.find(20)->cameras.contains(3));
       EXPECT_FALSE(w.rooms.find(20)->states.contains(3));
       EXPECT_EQ(w.rooms.keys(), (QList<qint64>{20, 40}));  // new room at the end
       EXPECT_EQ(w.rooms.find(40)->members, (QList<qint64>{3}));
     }},
    {"rosterEmptyRemovesRoom", R"({"t":"voice_roster","d":{"channel_id":20,"members":[]}})", true,
     [](const World& w) { EXPECT_TRUE(w.rooms.isEmpty()); }},
    {"rosterTakesUserFromOtherRoom",
     R"({"t":"voice_roster","d":{"channel_id":50,"members":[3],"states":[{"user":3,"muted":false,"deafened":true,"camera":true}],"suspended":[3]}})",
     true,
     [](const World& w) {
       // A roster for room 50 that lists user 3 also takes them out of room 20, so that nobody is
       // in two rooms at once.
       EXPECT_EQ(w.rooms.find(20)->members, (QList<qint64>{2}));
       const RoomState* r = w.rooms.find(50);
       ASSERT_TRUE(r);
       // The frame says muted false and deafened true, so the deafened flag comes first in
       // VoiceBadge. The camera flag is not part of the badge and goes to the cameras set.
       EXPECT_EQ(r->states.value(3), (VoiceBadge{true, false}));
       EXPECT_TRUE(r->cameras.contains(3));
       EXPECT_TRUE(r->suspended.contains(3));
     }},
    {"voiceStateNoRoom", R"({"t":"voice_state","d":{"user":4,"muted":true,"deafened":true}})", false, nullptr},
    {"voiceStateBadge", R"({"t":"voice_state","d":{"user":3,"muted":false,"deafened":true,"camera":false}})", true,
     [](const World& w) {
       EXPECT_EQ(w.rooms.find(20)->states.value(3), (VoiceBadge{true, false}));
       EXPECT_FALSE(w.rooms.find(20)->cameras.contains(3));
     }},
    {"recordableSame", R"({"t":"voice_recordable","d":{"user":2,"allowed":true}})", false, nullptr},
    {"recordableOff", R"({"t":"voice_recordable","d":{"user":2,"allowed":false}})", true,
     [](const World& w) { EXPECT_FALSE(w.allowsRecording(2)); }},
    {"channelCreatedKnown",
     R"({"t":"channel_created","d":{"channel":{"id":10,"name":"x","kind":"text","position":5}}})", false, nullptr},
    {"channelCreated", R"({"t":"channel_created","d":{"channel":{"id":11,"name":"x","kind":"text","position":5}}})",
     true, [](const World& w) { EXPECT_EQ(w.channels.last().id, 11); }},
    {"channelRenamedUnknown", R"({"t":"channel_renamed","d":{"id":99,"name":"x"}})", false, nullptr},
    {"channelRenamed", R"({"t":"channel_renamed","d":{"id":10,"name":"main"}})", true,
     [](const World& w) {
       EXPECT_EQ(w.channels.first().name, QStringLiteral("main"));
       EXPECT_EQ(w.channels.first().id, 10);
     }},
    {"channelMutedSame", R"({"t":"channel_muted","d":{"channel_id":10,"muted":false}})", false, nullptr},
    {"channelMuted", R"({"t":"channel_muted","d":{"channel_id":10,"muted":true}})", true,
     [](const World& w) { EXPECT_TRUE(w.mutedChannels.contains(10)); }},
    {"streamLiveWithoutChannel", R"({"t":"stream_state","d":{"user":3,"live":true}})", false, nullptr},
    {"streamLiveKeepsEntry", R"({"t":"stream_state","d":{"user":3,"live":true,"channel_id":21}})", true,
     [](const World& w) {
       const LiveStreamInfo* s = w.streams.find(3);
       ASSERT_TRUE(s);
       // The frame gives only the channel, so 20 becomes 21 and the title "game" becomes empty,
       // while viewers {2}, controller 2, 30 fps and the recording flag carry over from the old
       // entry.
       EXPECT_EQ(*s, (LiveStreamInfo{21, QString(), {2}, 2, 30, true}));
     }},
    {"streamEndedUnknown", R"({"t":"stream_state","d":{"user":4,"live":false}})", false, nullptr},
    {"streamEnded", R"({"t":"stream_state","d":{"user":3,"live":false}})", true,
     [](const World& w) { EXPECT_TRUE(w.streams.isEmpty()); }},
    {"streamViewersEqualStillNew", R"({"t":"stream_viewers","d":{"streamer":3,"viewers":[2]}})", true, nullptr},
    {"streamControlSame", R"({"t":"stream_control","d":{"streamer":3,"controller":2}})", false, nullptr},
    {"streamControlOff", R"({"t":"stream_control","d":{"streamer":3}})", true,
     [](const World& w) { EXPECT_EQ(w.streams.find(3)->controller, std::nullopt); }},
    {"streamRateSame", R"({"t":"stream_rate","d":{"streamer":3,"fps":30}})", false, nullptr},
    {"streamRecordingUnknown", R"({"t":"stream_recording","d":{"user":4,"on":false}})", false, nullptr},
    {"admins", R"({"t":"admins","d":{"users":[1]}})", true, [](const World& w) { EXPECT_TRUE(w.admins.contains(1)); }},
    {"profileUpdated", R"({"t":"profile_updated","d":{"user":2,"status":"busy"}})", true,
     [](const World& w) { EXPECT_EQ(w.profiles.find(2)->status, QStringLiteral("busy")); }},
};

// The last argument names each case after its name field, so a failure reads
// Frames/WorldRules.AppliesFrame/typing instead of ending in a bare index.
INSTANTIATE_TEST_SUITE_P(Frames, WorldRules, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike in RuleCase, check must be set in each row: the test calls it unconditionally, and an
// empty std::function throws. It gets null when message 5 is gone.
struct LogCase {
  const char* name;
  std::string frameText;
  bool changes;
  std::function<void(const Message*)> check;  // message 5 after the frame
};

class LogRules : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogRules, ChangesOnlyItsMessage) {
  const LogCase& c = GetParam();
  // Message 6 is the bystander: it shares the log with message 5, and no row's frame names it.
  const WorldPtr before = World::_apply(readyWorld(), frame(test::msgNewText(6)));
  const WorldPtr after = World::_apply(before, frame(c.frameText));
  EXPECT_EQ(after != before, c.changes);
  const ChannelLog* log = after->logs.find(10);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->loaded, false);
  // Kept in a local so that the pointer handed to check stays valid during the call.
  const std::optional<Message> five = log->messages.byId(5);
  c.check(five ? &*five : nullptr);
  if (const std::optional<Message> six = log->messages.byId(6)) {
    EXPECT_EQ(*six, *before->logs.find(10)->messages.byId(6));
  }
}

const LogCase kLogCases[] = {
    {"editedOtherChannel", R"({"t":"msg_edited","d":{"id":5,"channel_id":11,"content":"x","edited_at":9}})", false,
     [](const Message* m) { EXPECT_EQ(m->content, QStringLiteral("hi")); }},
    {"edited", R"({"t":"msg_edited","d":{"id":5,"channel_id":10,"content":"x","edited_at":9}})", true,
     [](const Message* m) {
       EXPECT_EQ(m->content, QStringLiteral("x"));
       EXPECT_EQ(m->editedAt, 9);
       // The edit frame carries no author, so the name from msg_new must survive.
       EXPECT_EQ(m->author, QStringLiteral("u"));
     }},
    {"deletedUnknown", R"({"t":"msg_deleted","d":{"id":7,"channel_id":10}})", false,
     [](const Message* m) { EXPECT_NE(m, nullptr); }},
    {"deleted", R"({"t":"msg_deleted","d":{"id":5,"channel_id":10}})", true,
     [](const Message* m) { EXPECT_EQ(m, nullptr); }},
    {"reactedOn", R"({"t":"reacted","d":{"id":5,"channel_id":10,"user":2,"emoji":"👍","on":true}})", true,
     [](const Message* m) {
       EXPECT_EQ(m->reactions, (QList<Reaction>{{QStringLiteral("👍"), {2}}}));
     }},
    {"pinned", R"({"t":"pinned","d":{"id":5,"channel_id":10,"pin":{"by":"ann","at":3}}})", true,
     [](const Message* m) {
       EXPECT_EQ(m->pin, (Pin{QStringLiteral("ann"), 3}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Frames, LogRules, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorldRules, ReactionsKeepOrderAndDropEmpty) {
  WorldPtr w = readyWorld();
  // Each call replaces w, so the calls below build on each other. The emoji goes into the JSON
  // unescaped and must hold no quote or backslash.
  auto react = [&](qint64 user, const char* emoji, bool on) {
    w = World::_apply(
        w, frame(std::string(R"({"t":"reacted","d":{"id":5,"channel_id":10,"user":)") + std::to_string(user) +
                 R"(,"emoji":")" + emoji + R"(","on":)" + (on ? "true" : "false") + "}}"));
  };
  react(2, "a", true);
  react(3, "b", true);
  react(3, "a", true);
  react(3, "a", true);  // already there
  // "a" came first and gathers users 2 and 3, then "b" has 3. The repeated call must not list user
  // 3 twice.
  EXPECT_EQ(w->logs.find(10)->messages.byId(5)->reactions,
            (QList<Reaction>{{QStringLiteral("a"), {2, 3}}, {QStringLiteral("b"), {3}}}));
  react(3, "b", false);
  react(2, "a", false);
  // Taking 3 from "b" leaves it without users, so the whole entry goes; taking 2 from "a" leaves
  // {3}.
  EXPECT_EQ(w->logs.find(10)->messages.byId(5)->reactions, (QList<Reaction>{{QStringLiteral("a"), {3}}}));
}

TEST(WorldReady, ReadsOptionalListsAndKeepsLogsAcrossReconnect) {
  const WorldPtr first = readyWorld();
  // Only the ready frame counts towards epoch; the msg_new that readyWorld adds does not raise it.
  EXPECT_EQ(first->epoch, 1);
  // Keys keep their order of insertion: the users list (4) is read before the online list (1, 2,
  // 3).
  EXPECT_EQ(first->users.keys(), (QList<qint64>{4, 1, 2, 3}));
  EXPECT_EQ(first->rooms.keys(), (QList<qint64>{20}));  // the empty room is skipped
  EXPECT_TRUE(first->rooms.find(20)->cameras.contains(3));
  EXPECT_EQ(first->statuses.size(), 1);  // online is never held
  // Support follows from the list being in the ready frame at all: statuses is there, admins is
  // not.
  EXPECT_TRUE(first->statusesSupported);
  EXPECT_FALSE(first->adminsSupported);
  EXPECT_TRUE(first->typingRelay);

  // This second ready plays the reconnect. It leaves out voice and streams, which must empty them
  // rather than keep the old ones, and its empty statuses list still counts as support.
  const WorldPtr second = World::_apply(
      first, frame(R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"me"},"channels":[],"online":[],
                      "statuses":[]}})"));
  EXPECT_EQ(second->epoch, 2);
  EXPECT_TRUE(second->statusesSupported);
  EXPECT_TRUE(second->statuses.isEmpty());
  EXPECT_TRUE(second->rooms.isEmpty());
  EXPECT_TRUE(second->streams.isEmpty());
  const ChannelLog* log = second->logs.find(10);
  ASSERT_TRUE(log);
  // Logs outlive the rebuild: message 5 is still there although the new channel list is empty.
  EXPECT_EQ(idsOf(log->messages), (QList<qint64>{5}));
  // Both marks land on 5, the id of the only message the log holds at the reconnect.
  EXPECT_EQ(log->staleUpTo, 5);
  EXPECT_EQ(log->fillUpTo, 5);
}

TEST(WorldQueries, NamesProfilesAndRooms) {
  WorldPtr w = World::empty();
  EXPECT_EQ(w->myProfile(), std::nullopt);
  // An empty World holds no refusal for user 1, and without one recording is allowed.
  EXPECT_TRUE(w->allowsRecording(1));
  EXPECT_EQ(w->nameOf(7), QStringLiteral("user 7"));
  // For an id with neither nickname nor user entry, the caller's fallback replaces the built-in
  // form "user 7".
  EXPECT_EQ(w->nameOf(7, QStringLiteral("#7")), QStringLiteral("#7"));
  w = readyWorld();
  // The ready frame carries no profile for user 1, yet once "me" is known the answer is a blank
  // profile with that id, not nullopt.
  EXPECT_EQ(w->myProfile(), (Profile{1, std::nullopt, std::nullopt, QString()}));
  EXPECT_EQ(w->nameOf(2), QStringLiteral("ann"));
  EXPECT_EQ(w->voiceChannelOf(3), 20);
  EXPECT_EQ(w->voiceChannelOf(4), std::nullopt);
  // _copy gives a World that can be edited, so the nicknames go in without touching w.
  auto nicked = w->_copy();
  nicked->nicknames.insert(7, QStringLiteral("Seven"));
  nicked->nicknames.insert(2, QStringLiteral("Annie"));
  // User 7 has no users entry, so a nickname alone is enough; for user 2 it wins over "ann".
  EXPECT_EQ(nicked->nameOf(7), QStringLiteral("Seven"));
  EXPECT_EQ(nicked->nameOf(2), QStringLiteral("Annie"));
}

TEST(WorldModel, NotifiesOnlyForANewWorldAndKeepsNicknames) {
  WorldModel model;
  QSignalSpy spy(&model, &WorldModel::changed);
  model.onMessage(frame(kReady));
  EXPECT_EQ(spy.count(), 1);
  const WorldPtr ready = model.world();
  model.onMessage(frame(R"({"t":"typing","d":{"channel_id":10,"user":2}})"));
  // frame fails the test on text that does not parse, so an unknown tag must be readable even
  // without "d".
  model.onMessage(frame(R"({"t":"whatever"})"));
  EXPECT_EQ(model.world(), ready);
  EXPECT_EQ(spy.count(), 1);

  model.setNicknames({{2, QStringLiteral("Annie")}});
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(model.world()->nameOf(2), QStringLiteral("Annie"));
  model.setNicknames({{2, QStringLiteral("Annie")}});  // equal map
  EXPECT_EQ(spy.count(), 2);

  // A ready frame builds a World without nicknames; the model puts them back.
  model.onMessage(frame(kReady));
  EXPECT_EQ(model.world()->nameOf(2), QStringLiteral("Annie"));
  model.reset();
  // reset takes epoch back to 0 but keeps the nicknames, which were given to the model and not by
  // a frame.
  EXPECT_EQ(model.world()->epoch, 0);
  EXPECT_EQ(model.world()->nameOf(2), QStringLiteral("Annie"));
  // The four signals are the first ready, the first setNicknames, the second ready and the reset.
  // Putting the nicknames back after the second ready must not add one.
  EXPECT_EQ(spy.count(), 4);
}

TEST(WorldSharing, AFrameSharesEverythingItDoesNotChange) {
  WorldPtr w = readyWorld();
  w = World::_apply(w, frame(test::msgNewText(1, 11)));
  const WorldPtr next = World::_apply(w, frame(test::msgNewText(6, 10)));
  // Equal content is not enough: the log of channel 11, which the frame does not touch, must still
  // use the same storage.
  EXPECT_TRUE(next->logs.find(11)->messages.sharesWith(w->logs.find(11)->messages));
  EXPECT_FALSE(next->logs.find(10)->messages.sharesWith(w->logs.find(10)->messages));
  EXPECT_EQ(idsOf(next->logs.find(10)->messages), (QList<qint64>{5, 6}));
}

TEST(WorldSharing, MessagesShareTheirAuthorsNameWithTheUser) {
  // Starts from the bare ready frame, not readyWorld, because the test supplies its own message 5
  // with the author name "ann".
  WorldPtr w = World::_apply(World::empty(), frame(kReady));
  auto own = [](qint64 id, qint64 author, const char* name) {
    Message m = test::msg(id, 10, author);
    m.author = QString::fromLatin1(name);  // a string of its own, as read from a frame
    return m;
  };
  w = World::_apply(w, ServerMsg(ServerMsgNew{own(5, 2, "ann")}));
  HistoryResponse page;
  page.messages = {own(1, 3, "bob"), own(2, 3, "bobby"), own(3, 9, "gone")};
  w = World::withHistory(w, 10, page, true, true);
  const MessageList& messages = w->logs.find(10)->messages;
  // isSharedWith is true only when both strings use one buffer. own gave each message a fresh one,
  // so this holds only if the World swapped in the user's string, here for a live message and
  // below for a history page.
  EXPECT_TRUE(messages.byId(5)->author.isSharedWith(w->users.find(2)->username));
  EXPECT_TRUE(messages.byId(1)->author.isSharedWith(w->users.find(3)->username));
  // A name other than the user's, or of no known user, stays as the server sent it.
  EXPECT_EQ(messages.byId(2)->author, QStringLiteral("bobby"));
  EXPECT_EQ(messages.byId(3)->author, QStringLiteral("gone"));
}

}  // namespace
}  // namespace tovrin::app
