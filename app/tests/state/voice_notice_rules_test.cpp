/*
 * Checks which voice events become notices, and how often. The rules object compares the rooms
 * before and after a change and remembers earlier notices against a clock; the tests move a fake
 * clock to hit the limits exactly. State carries over from call to call, so the order of the steps
 * in a test matters.
 */
#include "app/state/voice_notice_rules.h"

#include <gtest/gtest.h>

#include "base/fake_time.h"

namespace tovrin::app {
namespace {

constexpr std::int64_t kS = 1000;

TEST(VoiceNoticeRules, JoinsAreAnnouncedOncePerMinutePerUser) {
  base::FakeTime time;
  VoiceNoticeRules rules(time);
  const NoticeRooms empty;
  const NoticeRooms one{{10, {2}}};
  const NoticeRooms two{{10, {2, 3}}};
  // The last field lists who was already in the room: nobody for user 2, then user 2 when 3 joins.
  EXPECT_EQ(rules.onRooms(empty, one, false, false, 1), (QList<VoiceNotice>{JoinedNotice{2, 10, {}}}));
  EXPECT_EQ(rules.onRooms(one, two, false, false, 1), (QList<VoiceNotice>{JoinedNotice{3, 10, {2}}}));

  time.advance(59'999);
  EXPECT_TRUE(rules.onRooms(empty, one, false, false, 1).isEmpty()) << "user 2 was announced 59.999 s ago";
  time.advance(1);
  EXPECT_EQ(rules.onRooms(empty, one, false, false, 1).size(), 1);

  // After a full minute the limit can't be the cause of the silence below. The move at the end is
  // announced at the same instant, so the silent calls didn't start a new minute for user 2.
  time.advance(60 * kS);
  EXPECT_TRUE(rules.onRooms(empty, one, true, false, 1).isEmpty()) << "focused";
  EXPECT_TRUE(rules.onRooms(empty, one, false, true, 1).isEmpty()) << "in a call";
  EXPECT_TRUE(rules.onRooms(empty, NoticeRooms{{10, {2}}, {11, {1}}}, false, false, 1).isEmpty()) << "I am in a room";
  // A user moving between rooms counts as joining the new one.
  EXPECT_EQ(rules.onRooms(one, NoticeRooms{{11, {2}}}, false, false, 1), (QList<VoiceNotice>{JoinedNotice{2, 11, {}}}));
}

TEST(VoiceNoticeRules, ReadyAnnouncesTalkingRoomsAndQuietsTheReconnect) {
  base::FakeTime time;
  VoiceNoticeRules rules(time);
  // Room 11 has a single member and gives no talking notice.
  const NoticeRooms rooms{{10, {2, 3}}, {11, {4}}, {12, {1, 5}}};
  EXPECT_EQ(rules.onReady(rooms, false, false, std::nullopt),
            (QList<VoiceNotice>{TalkingNotice{{2, 3}, 10}, TalkingNotice{{1, 5}, 12}}));
  time.advance(59 * kS);
  EXPECT_TRUE(rules.onReady(rooms, false, false, std::nullopt).isEmpty()) << "within 60 s of the last batch";
  time.advance(60 * kS);
  EXPECT_TRUE(rules.onReady(rooms, false, false, std::nullopt).isEmpty()) << "same sets, remembered";
  EXPECT_EQ(rules.onReady(NoticeRooms{{10, {3, 2, 6}}}, false, false, std::nullopt).size(), 1) << "the set changed";

  // Just after a ready frame, a remembered member showing up again is not announced.
  time.advance(2 * kS);
  // User 6 is remembered from the batch 2 s ago; 30 s later the same join is announced.
  rules.onReady({}, false, false, std::nullopt);
  EXPECT_TRUE(rules.onRooms({}, NoticeRooms{{10, {6}}}, false, false, std::nullopt).isEmpty());
  time.advance(30 * kS);
  EXPECT_EQ(rules.onRooms({}, NoticeRooms{{10, {6}}}, false, false, std::nullopt).size(), 1);
}

TEST(MessagePing, OncePerThreeSecondsAndNeverWhenDeafened) {
  MessagePing ping;
  // Refused calls don't move the window: 5000 is refused, yet 6000 passes, 3000 after the last
  // admitted ping. The deafened call at 0 uses nothing up either.
  const struct {
    std::int64_t at;
    bool deafened, admitted;
  } steps[] = {{0, true, false},     {0, false, true},      {2'999, false, false}, {3'000, true, false},
               {3'000, false, true}, {5'000, false, false}, {6'000, false, true}};
  for (const auto& s : steps)
    EXPECT_EQ(ping.admit(s.at, s.deafened), s.admitted) << s.at;
}

}  // namespace
}  // namespace tovrin::app
