/*
 * Drives DesktopNotices with a fake clock, a fake notifier and a small hand-made world, then
 * checks which notices, sounds, window flashes and log lines come out. NoticeRig holds the inputs
 * as plain fields and hands over callbacks that read them, so a test changes a field and the next
 * call sees it. The results land in lists and counters of the same rig. A test first sets what
 * construction reads, then calls make(), then calls the methods under test directly and moves the
 * clock by hand where a time limit matters.
 */
#include <gtest/gtest.h>

#include "app/controller/desktop_notices.h"
#include "app/tests/controller/log_lines.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

struct Shown {
  QString title;
  QString body;
  QString identifier;
  std::function<void()> click;
};

// Keeps what it is asked to show instead of showing it. The click callback is kept too, so a test
// can click a notice later, even after the session has changed.
class FakeNotifier final : public Notifier {
 public:
  // Gives whatever answer holds at the moment of the call. make() runs readPermission(), so the
  // gate tests set answer before it.
  NotifierPermission permission() override { return answer; }
  void show(const QString& title, const QString& body, const QString& identifier,
            std::function<void()> onClick) override {
    shown.append({title, body, identifier, std::move(onClick)});
  }
  NotifierPermission answer = NotifierPermission::granted;
  QList<Shown> shown;
};

User user(qint64 id, QString name) {
  User u;
  u.id = id;
  u.username = std::move(name);
  return u;
}

// Me (1), ann (2), bob (3), cat (4) and dan (5) who has no known name; channels 10 "general" and 20 "lounge".
WorldPtr baseWorld() {
  // _copy() gives a world that can still be filled in here before it is handed out as a WorldPtr.
  auto w = World::empty()->_copy();
  w->me = user(1, "me");
  for (const User& u : {user(1, "me"), user(2, "ann"), user(3, "bob"), user(4, "cat")})
    w->users.insert(u.id, u);
  Channel general;
  general.id = 10;
  general.name = "general";
  Channel lounge;
  lounge.id = 20;
  lounge.name = "lounge";
  lounge.kind = ChannelKind::voice;
  w->channels = {general, lounge};
  // Bob's nickname differs from his username, so a test can tell which of the two a text uses:
  // notice titles say Bobby, the mention log line says bob.
  w->nicknames.insert(3, "Bobby");
  return w;
}

Message message(qint64 id, qint64 channel, qint64 author, QString name, QString content) {
  Message m;
  m.id = id;
  m.channelId = channel;
  m.authorId = author;
  m.author = std::move(name);
  m.content = std::move(content);
  return m;
}

PasswordResetInfo resetRequest(QString id, QString name) {
  PasswordResetInfo r;
  r.id = std::move(id);
  r.username = std::move(name);
  return r;
}

// The callbacks capture this, so a rig must stay where it was built. The notices member comes last
// and is therefore destroyed first, while the clock, session and notifier it was given still
// exist.
struct NoticeRig {
  base::FakeTime time;
  SessionGeneration session;
  FakeNotifier notifier;
  bool noticesHere = true;
  bool withNotifier = true;
  SettingsPtr settings = AppSettings::defaults();
  WorldPtr world = baseWorld();
  std::shared_ptr<const AppLocalizations> texts = strings(AppLanguage::en);
  bool focused = false;
  bool inCall = false;
  bool deafened = false;
  QList<NoticeCue> cues;
  QList<qint64> opened;
  // Goes up when a voice notice is shown and again when it is clicked in the same session. A click
  // on a reset notice leaves it alone.
  int notified = 0;
  int shownWindow = 0;
  int flashes = 0;
  std::unique_ptr<DesktopNotices> notices;

  // withNotifier is looked at once, here, so it must be set before the call. Settings, world,
  // texts, focus, call and deafened state go through callbacks and may change afterwards.
  DesktopNotices& make() {
    notices = std::make_unique<DesktopNotices>(DesktopNotices::Deps{
        time,
        withNotifier ? &notifier : nullptr,
        noticesHere,
        session,
        [this] { return settings; },
        [this] { return world; },
        [this]() -> const AppLocalizations& { return *texts; },
        [this] { return focused; },
        [this] { return inCall; },
        [this] { return deafened; },
        [this](NoticeCue c) { cues << c; },
        [this](qint64 id) { opened << id; },
        [this] { ++notified; },
    });
    notices->readPermission();
    notices->setShowCallback([this] { ++shownWindow; });
    notices->setFlashCallback([this] { ++flashes; });
    return *notices;
  }
  // Swaps in a changed copy of the settings. The callback returns the current pointer, so this
  // works both before and after make().
  void set(AppSettings::Changes c) { settings = settings->copyWith(c); }
};

TEST(NoticeText, TitlesAndBodiesInBothLanguages) {
  const WorldPtr world = baseWorld();
  // Both lookups fall back to the bare id: user 5 and channel 99 are not in baseWorld(), which
  // gives "#5 joined #99".
  const auto channelName = [&](qint64 id) { return noticeChannelLabel(*world, id); };
  const auto userName = [&](qint64 id) { return noticeUserLabel(*world, id); };
  struct Case {
    AppLanguage language;
    VoiceNotice notice;
    QString title;
    QString body;
  };
  // A joined notice holds the person, the channel and those already there. Two of them are named
  // and the rest counted: {3, 4, 5, 6} gives Bobby, cat and 4 - 2 = 2 others. Talkers are
  // shortened the same way, so {2, 3, 4} gives ann, Bobby and 1 more.
  const Case cases[] = {
      {AppLanguage::en, JoinedNotice{2, 20, {}}, "ann joined lounge", ""},
      {AppLanguage::en, JoinedNotice{2, 20, {3}}, "ann joined lounge", "with Bobby"},
      {AppLanguage::en, JoinedNotice{2, 20, {3, 4}}, "ann joined lounge", "with Bobby and cat"},
      {AppLanguage::en, JoinedNotice{2, 20, {3, 4, 5}}, "ann joined lounge", "with Bobby, cat and 1 other"},
      {AppLanguage::en, JoinedNotice{2, 20, {3, 4, 5, 6}}, "ann joined lounge", "with Bobby, cat and 2 others"},
      {AppLanguage::en, JoinedNotice{5, 99, {}}, "#5 joined #99", ""},
      {AppLanguage::en, TalkingNotice{{2, 3}, 20}, "ann and Bobby are talking in lounge", ""},
      {AppLanguage::uk, JoinedNotice{2, 20, {}}, "ann приєднується до каналу lounge", ""},
      {AppLanguage::uk, JoinedNotice{2, 20, {3, 4}}, "ann приєднується до каналу lounge", "Уже в каналі: Bobby і cat"},
      {AppLanguage::uk, JoinedNotice{2, 20, {3, 4, 5}}, "ann приєднується до каналу lounge",
       "Уже в каналі: Bobby, cat та ще 1"},
      {AppLanguage::uk, TalkingNotice{{2, 3, 4}, 20}, "У каналі lounge говорять: ann, Bobby та ще 1", ""},
  };
  for (const Case& c : cases) {
    // The names bind by position and the body comes first, so swapping them would compare titles
    // with bodies.
    const auto [body, title] = noticeText(*strings(c.language), c.notice, channelName, userName);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
}

TEST(DesktopNotices, VoiceNoticeGates) {
  struct Case {
    const char* name;
    std::function<void(NoticeRig&)> setUp;
    QString dropped;  // empty: shown
  };
  // Each case changes one thing from a setup that would show the notice. An unknown permission
  // still lets it through; denied and unsupported both count as blocked.
  const Case cases[] = {
      {"dnd", [](NoticeRig& r) { r.set({.statusDnd = true}); }, "voice notice dropped: do not disturb"},
      {"off", [](NoticeRig& r) { r.set({.voiceNotify = false}); }, "voice notice dropped: setting off"},
      {"no notices here", [](NoticeRig& r) { r.noticesHere = false; },
       "voice notice dropped: no system notifications here"},
      {"no notifier", [](NoticeRig& r) { r.withNotifier = false; },
       "voice notice dropped: no system notifications here"},
      {"denied", [](NoticeRig& r) { r.notifier.answer = NotifierPermission::denied; },
       "voice notice dropped: notifications blocked"},
      {"unsupported", [](NoticeRig& r) { r.notifier.answer = NotifierPermission::unsupported; },
       "voice notice dropped: notifications blocked"},
      {"unknown", [](NoticeRig& r) { r.notifier.answer = NotifierPermission::unknown; }, ""},
      {"granted", [](NoticeRig&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeRig r;
    // Must run before make(), which decides there whether a notifier is passed at all.
    c.setUp(r);
    auto& n = r.make();
    testing::LogLines logs;
    n._showNotice(JoinedNotice{2, 20, {}});
    if (c.dropped.isEmpty()) {
      ASSERT_EQ(r.notifier.shown.size(), 1);
      // The identifier is made of the channel, 20, and the running number of the notice, 1.
      EXPECT_EQ(r.notifier.shown[0].identifier, "voice-20-1");
      EXPECT_EQ(logs.count("app: voice notice: joined ann lounge"), 1);
      EXPECT_EQ(r.notified, 1);
    } else {
      EXPECT_TRUE(r.notifier.shown.isEmpty());
      EXPECT_EQ(logs.count("app: " + c.dropped), 1);
      // A dropped notice uses up no number, so numbering counts shown notices.
      EXPECT_EQ(n.noticeCount(), 0);
    }
    EXPECT_TRUE(r.cues.isEmpty());  // "voice_notify_sound" is off by default
  }
}

TEST(DesktopNotices, VoiceNoticesAreNumberedSoundedAndClicksRespectTheSession) {
  NoticeRig r;
  r.set({.voiceNotifySound = true});
  auto& n = r.make();
  testing::LogLines logs;
  // Both notices concern channel 20, so their identifiers differ by the running number alone;
  // without it they would be equal.
  n._showNotice(TalkingNotice{{2, 3}, 20});
  n._showNotice(JoinedNotice{4, 20, {2, 3}});
  ASSERT_EQ(r.notifier.shown.size(), 2);
  EXPECT_EQ(r.notifier.shown[0].identifier, "voice-20-1");
  EXPECT_EQ(r.notifier.shown[1].identifier, "voice-20-2");
  EXPECT_EQ(r.notifier.shown[1].body, "with ann and Bobby");
  EXPECT_EQ(r.cues, (QList<NoticeCue>{NoticeCue::voiceActivity, NoticeCue::voiceActivity}));
  EXPECT_EQ(logs.count("app: voice notice: talking 2 lounge"), 1);

  const int notified = r.notified;
  r.notifier.shown[0].click();
  EXPECT_EQ(r.shownWindow, 1);
  EXPECT_EQ(r.notified, notified + 1);
  // Raising the generation makes the second notice belong to an older session. Its click still
  // brings the window forward, but the notified count stays at the value the first click left.
  r.session.raise();
  r.notifier.shown[1].click();
  EXPECT_EQ(r.shownWindow, 2);
  EXPECT_EQ(r.notified, notified + 1);
}

TEST(DesktopNotices, VoiceNoticesFollowTheRoomsAndAFreshSessionForgets) {
  NoticeRig r;
  auto& n = r.make();
  // The calls take the rooms before and after a change. Ann entering room 20 is the step from
  // empty to annIn, and the reverse step is her leaving.
  const NoticeRooms empty{{20, {}}};
  const NoticeRooms annIn{{20, {2}}};
  n._voiceNotices(empty, annIn, false);
  n._voiceNotices(annIn, empty, false);
  n._voiceNotices(empty, annIn, false);  // again within 60 s: no second notice
  EXPECT_EQ(r.notifier.shown.size(), 1);
  // The clock has not moved, so the second notice can only come from the memory being cleared
  // here, not from the 60 s running out.
  n.sessionEnded();
  n._voiceNotices(annIn, empty, false);
  n._voiceNotices(empty, annIn, false);
  EXPECT_EQ(r.notifier.shown.size(), 2);

  r.inCall = true;
  n._voiceNotices(empty, NoticeRooms{{20, {3}}}, false);
  EXPECT_EQ(r.notifier.shown.size(), 2);
}

TEST(DesktopNotices, MentionNoticeAndItsClick) {
  NoticeRig r;
  auto& n = r.make();
  testing::LogLines logs;
  n._mentioned(message(55, 10, 3, "bob", "hi @me, look <b>here</b>"), MentionKind::mention);
  ASSERT_EQ(r.notifier.shown.size(), 1);
  const Shown& s = r.notifier.shown[0];
  // Channel 10 and message 55 make the identifier, so two mentions in one channel stay apart.
  EXPECT_EQ(s.identifier, "mention-10-55");
  EXPECT_EQ(s.title, "Bobby mentioned you in #general");  // my nickname for the author
  EXPECT_EQ(s.body, "hi @me, look <b>here</b>");          // as written: the notifier shows it as text
  EXPECT_EQ(logs.count("app: mention notice: bob general"), 1);
  // With the window not focused, the mention itself plays no cue. The pipeline has a separate
  // alert step for that.
  EXPECT_TRUE(r.cues.isEmpty());

  s.click();
  EXPECT_EQ(r.shownWindow, 1);
  EXPECT_EQ(r.opened, QList<qint64>{10});
  r.session.raise();
  s.click();
  EXPECT_EQ(r.shownWindow, 2);
  EXPECT_EQ(r.opened, QList<qint64>{10});  // the old session's notice only brings the window forward
}

TEST(DesktopNotices, MentionGates) {
  struct Case {
    const char* name;
    std::function<void(NoticeRig&)> setUp;
    QString dropped;
  };
  // The same gates as for voice notices, but with the setting for mentions and a log prefix of its
  // own.
  const Case cases[] = {
      {"dnd", [](NoticeRig& r) { r.set({.statusDnd = true}); }, "mention notice dropped: do not disturb"},
      {"off", [](NoticeRig& r) { r.set({.mentionNotify = false}); }, "mention notice dropped: setting off"},
      {"no notices here", [](NoticeRig& r) { r.noticesHere = false; },
       "mention notice dropped: no system notifications here"},
      {"blocked", [](NoticeRig& r) { r.notifier.answer = NotifierPermission::denied; },
       "mention notice dropped: notifications blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeRig r;
    c.setUp(r);
    auto& n = r.make();
    testing::LogLines logs;
    n._mentioned(message(1, 10, 2, "ann", "@me"), MentionKind::mention);
    EXPECT_TRUE(r.notifier.shown.isEmpty());
    EXPECT_EQ(logs.count("app: " + c.dropped), 1);
  }
}

TEST(DesktopNotices, MentionWhileFocusedOnlyPingsAndSettingOffSilencesIt) {
  NoticeRig r;
  r.focused = true;
  auto& n = r.make();
  n._mentioned(message(1, 10, 2, "ann", "@me"), MentionKind::mention);
  // The clock stands still between the two mentions, so the second falls inside the ping limit and
  // one cue is left.
  n._mentioned(message(2, 10, 2, "ann", "@me"), MentionKind::mention);  // within 3 s
  EXPECT_TRUE(r.notifier.shown.isEmpty());
  EXPECT_EQ(r.cues, QList<NoticeCue>{NoticeCue::message});

  NoticeRig off;
  off.focused = true;
  // Turning mention notices off also silences the ping that would stand in for the notice while
  // focused.
  off.set({.mentionNotify = false});
  off.make()._mentioned(message(1, 10, 2, "ann", "@me"), MentionKind::mention);
  EXPECT_TRUE(off.cues.isEmpty());
}

TEST(DesktopNotices, AlertPingsAtMostEveryThreeSecondsAndFlashesEachTime) {
  NoticeRig r;
  auto& n = r.make();
  n._alert();
  // The first ping is at 0. At 2'900 the ping is refused but the window still flashes; 100 later
  // exactly 3'000 have passed, and that is enough for the next ping.
  r.time.advance(2'900);
  n._alert();
  EXPECT_EQ(r.cues.size(), 1);
  EXPECT_EQ(r.flashes, 2);
  r.time.advance(100);
  n._alert();
  EXPECT_EQ(r.cues.size(), 2);

  // Deafened: no ping, and the refused ones do not push the next allowed one back.
  r.time.advance(3'000);
  // Being deafened stops the sound and not the flash, so the three alerts here bring the flashes
  // from 3 to 6.
  r.deafened = true;
  n._alert();
  r.time.advance(1'000);
  n._alert();
  r.deafened = false;
  // Comes at the same moment as the refused alert before it. It pings because the limit counts
  // from the last ping that was played, by now 4'000 ago.
  n._alert();
  EXPECT_EQ(r.cues.size(), 3);

  // Focus, do-not-disturb and the flash setting.
  r.time.advance(10'000);
  // The 10'000 just passed rule out the ping limit, so the silence here comes from focus and then
  // from do-not-disturb. Both also stop the flash.
  r.focused = true;
  n._alert();
  r.focused = false;
  r.set({.statusDnd = true});
  n._alert();
  EXPECT_EQ(r.cues.size(), 3);
  EXPECT_EQ(r.flashes, 6);
  // Do-not-disturb was switched on above and has to be switched off again here; otherwise it would
  // hide the ping that must survive without the flash.
  r.set({.flashTaskbar = false, .statusDnd = false});
  n._alert();
  EXPECT_EQ(r.cues.size(), 4);
  EXPECT_EQ(r.flashes, 6);
}

TEST(DesktopNotices, ResetNoticesForFreshRequestsOncePerNameAMinute) {
  NoticeRig r;
  auto& n = r.make();
  // Puts a new world in place instead of changing the old one, as the callback hands out whichever
  // world the rig holds now.
  const auto withResets = [&r](QList<PasswordResetInfo> resets) {
    auto w = r.world->_copy();
    w->passwordResets = std::move(resets);
    r.world = w;
  };
  testing::LogLines logs;
  r.focused = true;
  withResets({resetRequest("a", "ann")});
  n._resetNotices();  // seen while focused: never noticed
  r.focused = false;
  // Request a was already seen, so b alone is fresh, although both are in the list.
  withResets({resetRequest("a", "ann"), resetRequest("b", "bob")});
  n._resetNotices();
  ASSERT_EQ(r.notifier.shown.size(), 1);
  EXPECT_EQ(r.notifier.shown[0].identifier, "reset-bob");
  EXPECT_EQ(r.notifier.shown[0].title, "bob asks to reset the password");
  EXPECT_EQ(r.notifier.shown[0].body, "");
  EXPECT_EQ(logs.count("app: reset notice: bob"), 1);

  r.time.advance(59'000);
  // A new request id with the same name, 59 s after the notice, is held back: the limit goes by
  // name. At 60 s the next id is shown, so the refused one did not restart the minute.
  withResets({resetRequest("c", "bob")});
  n._resetNotices();
  EXPECT_EQ(r.notifier.shown.size(), 1);
  r.time.advance(1'000);
  withResets({resetRequest("d", "bob")});
  n._resetNotices();
  EXPECT_EQ(r.notifier.shown.size(), 2);

  const int notified = r.notified;
  r.notifier.shown[1].click();
  EXPECT_EQ(r.shownWindow, 1);
  // The click brings the window forward and does nothing to the notified count, unlike a voice
  // notice's click.
  EXPECT_EQ(r.notified, notified);

  // A new session starts with nothing seen.
  n.sessionEnded();
  // The world still holds request d. Letting the minute for bob pass keeps the limit by name out
  // of the result, so the third notice shows that seen ids were forgotten.
  r.time.advance(60'000);
  n._resetNotices();
  EXPECT_EQ(r.notifier.shown.size(), 3);
}

TEST(DesktopNotices, ResetNoticesWithoutNotificationsLogOnceForFreshOnes) {
  NoticeRig r;
  r.notifier.answer = NotifierPermission::unsupported;
  auto& n = r.make();
  auto w = r.world->_copy();
  w->passwordResets = {resetRequest("a", "ann")};
  r.world = w;
  testing::LogLines logs;
  n._resetNotices();
  // The request counts as seen although it could not be shown, which keeps the log from repeating
  // the line at each call.
  n._resetNotices();  // nothing fresh: no line
  EXPECT_EQ(logs.count("app: reset notice dropped: no notifications here"), 1);
  EXPECT_TRUE(r.notifier.shown.isEmpty());
}

TEST(DesktopNotices, RoomsOfKeepsTheWorldsOrder) {
  auto w = baseWorld()->_copy();
  RoomState a;
  // Members are deliberately not in rising order, so a version that sorted them would fail the
  // comparison.
  a.members = {3, 2};
  RoomState b;
  b.members = {4};
  w->rooms.insert(20, a);
  w->rooms.insert(30, b);
  EXPECT_EQ(roomsOf(*w), (NoticeRooms{{20, {3, 2}}, {30, {4}}}));
}

}  // namespace
}  // namespace tovrin::app
