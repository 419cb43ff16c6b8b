/*
 * Feeds server frames to FramePipeline and checks which steps it calls, and in what order. Steps
 * stands in for the rest of the application: it writes down most calls by name and answers
 * questions from fields the test has set. handle() reads the rooms on both sides of the world
 * change, runs the steps that fit the frame type and keeps a thrown exception from reaching the
 * caller. The tests cover the order, the choice between alert and mention notice, failures, and
 * the comparison of rooms.
 */
#include "app/controller/frame_pipeline.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/tests/controller/log_lines.h"
#include "app/tests/state/world_test_support.h"

namespace tovrin::app {
namespace {

using test::frame;

// The id of me equals the 1 that Steps::myId() answers.
const char* kReady =
    R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"ann"},"channels":[],"online":[]}})";

// Records each step by name; answers from its fields.
class Steps final : public FrameSteps {
 public:
  QStringList calls;
  bool isKnown = false, unread = true, muted = false, isFocused = false;
  std::optional<qint64> shown;
  std::optional<MentionKind> mention;
  NoticeRooms roomsNow, roomsAfter;
  // Set by the first rooms() call and never cleared. Within one frame the first call gives
  // roomsNow and the second roomsAfter; when the same Steps sees further frames, both calls give
  // roomsAfter and the rooms no longer differ.
  bool roomsAsked = false;
  QString failIn;

  // Writes the step down before throwing, so a failing step still appears in calls.
  void note(const QString& step) {
    calls << step;
    if (step == failIn)
      throw std::runtime_error("step failed");
  }
  // The comma operator records the call first and then yields the answer.
  bool known(const Message&) override { return note("known"), isKnown; }
  NoticeRooms rooms() override {
    note("rooms");
    const bool second = roomsAsked;
    roomsAsked = true;
    return second ? roomsAfter : roomsNow;
  }
  void applyToWorld(const ServerMsg&) override { note("world"); }
  void sharedMutes(const ServerMsg&) override { note("mutes"); }
  void voiceNotices(const NoticeRooms&, const NoticeRooms&, bool atReady) override {
    note(atReady ? "notices(ready)" : "notices");
  }
  void outbox(const ServerMsg&) override { note("outbox"); }
  void resetNotices() override { note("resets"); }
  void readyServices(const ServerReady&) override { note("readyServices"); }
  // This question, like channelMuted(), focused() and shownChannel(), is not recorded, so the
  // tests leave the pipeline free in when and how often it asks.
  std::optional<qint64> myId() override { return 1; }
  void recordTyping(qint64, qint64 user) override { note(QStringLiteral("typing %1").arg(user)); }
  void userOffline(qint64 user) override { note(QStringLiteral("offline %1").arg(user)); }
  void authorSent(qint64, qint64) override { note("authorSent"); }
  std::optional<MentionKind> mentionFor(const Message&) override { return note("mentionFor"), mention; }
  bool newUnread(const Message&, bool) override { return note("unread"), unread; }
  bool channelMuted(qint64) override { return muted; }
  bool focused() override { return isFocused; }
  std::optional<qint64> shownChannel() override { return shown; }
  void alert() override { note("alert"); }
  void mentioned(const Message&, MentionKind) override { note("mentioned"); }
  void sessions(const ServerMsg&) override { note("sessions"); }
  void serverError(const ServerError&) override { note("error"); }
  void afterReady() override { note("afterReady"); }
};

TEST(FramePipeline, FixedOrderPerFrameType) {
  // The rooms are read once before the world changes and once after the mutes, so the two readings
  // can be compared.
  const QStringList head{"rooms", "world", "mutes", "rooms"};
  const struct {
    const char* name;
    std::string text;
    bool known;
    QStringList middle;
  } cases[] = {
      {"new message",
       test::msgNewText(5, 10, 2),
       false,
       {"outbox", "authorSent", "mentionFor", "unread", "alert", "sessions"}},
      {"echo of a held message", test::msgNewText(5, 10, 2), true, {"outbox", "sessions"}},
      {"ready", kReady, false, {"notices(ready)", "outbox", "resets", "readyServices", "sessions", "afterReady"}},
      {"typing from another",
       R"({"t":"typing","d":{"channel_id":10,"user":2}})",
       false,
       {"outbox", "typing 2", "sessions"}},
      {"typing about me", R"({"t":"typing","d":{"channel_id":10,"user":1}})", false, {"outbox", "sessions"}},
      {"went offline",
       R"({"t":"presence","d":{"user":{"id":3,"username":"c"},"online":false}})",
       false,
       {"outbox", "offline 3", "sessions"}},
      {"came online",
       R"({"t":"presence","d":{"user":{"id":3,"username":"c"},"online":true}})",
       false,
       {"outbox", "sessions"}},
      {"password resets", R"({"t":"password_resets","d":{"requests":[]}})", false, {"outbox", "resets", "sessions"}},
      {"error", R"({"t":"error","d":{"code":"not_admin","message":"no"}})", false, {"outbox", "sessions", "error"}},
      {"unknown frame", R"({"t":"brand_new","d":{}})", false, {"outbox", "sessions"}},
  };
  for (const auto& c : cases) {
    Steps steps;
    steps.isKnown = c.known;
    FramePipeline(steps).handle(frame(c.text));
    QStringList expected = head;
    // Message frames ask first whether the message is known, before the world step has taken it
    // in.
    if (c.text.find("msg_new") != std::string::npos)
      expected.prepend("known");
    expected << c.middle;
    EXPECT_EQ(steps.calls, expected) << c.name << ": " << steps.calls.join(", ").toStdString();
  }
}

TEST(FramePipeline, AlertsAndMentionNoticesFollowMutesAndTheShownChannel) {
  const struct {
    const char* name;
    bool mention, muted, unread, focused;
    std::optional<qint64> shown;
    bool alert, notice;
  } cases[] = {
      {"plain message", false, false, true, false, std::nullopt, true, false},
      {"plain message, muted channel", false, true, true, false, std::nullopt, false, false},
      {"mention, muted channel", true, true, true, false, std::nullopt, true, true},
      {"mention on screen, focused", true, false, true, true, 10, true, false},
      {"mention in another channel, focused", true, false, true, true, 11, true, true},
      {"mention on screen, not focused", true, false, true, false, 10, true, true},
      {"not unread", true, false, false, false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    Steps steps;
    if (c.mention)
      steps.mention = MentionKind::mention;
    steps.muted = c.muted;
    steps.unread = c.unread;
    steps.isFocused = c.focused;
    steps.shown = c.shown;
    FramePipeline(steps).handle(frame(test::msgNewText(5, 10, 2)));
    EXPECT_EQ(steps.calls.contains("alert"), c.alert) << c.name;
    EXPECT_EQ(steps.calls.contains("mentioned"), c.notice) << c.name;
  }
}

TEST(FramePipeline, FailuresAreContainedAndLogged) {
  testing::LogLines log;
  Steps steps;
  steps.failIn = "notices";
  // Makes the second reading differ from the empty first one; with equal rooms the notice step
  // would not run and could not fail.
  steps.roomsAfter = {{20, {2}}};
  FramePipeline pipeline(steps);
  pipeline.handle(frame(test::msgNewText(5, 10, 2)));
  EXPECT_TRUE(steps.calls.contains("outbox")) << "a failing notice step does not stop the frame";
  EXPECT_TRUE(steps.calls.contains("unread"));
  EXPECT_EQ(log.count("app: voice notices failed: runtime_error step failed"), 1);

  steps.calls.clear();
  // A failing world step, unlike a failing notice step, ends the frame: nothing after it is
  // called, and the log names the frame type.
  steps.failIn = "world";
  pipeline.handle(frame(test::msgNewText(6, 10, 2)));
  EXPECT_EQ(steps.calls, (QStringList{"known", "rooms", "world"}));
  EXPECT_TRUE(log.lines().last().startsWith("app: frame msg_new not handled: runtime_error"))
      << log.lines().last().toStdString();

  steps.calls.clear();
  steps.failIn.clear();
  pipeline.handle(frame(test::msgNewText(7, 10, 2)));
  EXPECT_TRUE(steps.calls.contains("sessions")) << "the next frame is handled from the start";
}

TEST(FramePipeline, RoomsDifferBySetsNotOrder) {
  // Rooms and members are both listed in another order here, and that is no difference. A missing
  // member, an added room or the same member in another room is one.
  EXPECT_FALSE(FramePipeline::roomsDiffer({{1, {2, 3}}, {4, {5}}}, {{4, {5}}, {1, {3, 2}}}));
  EXPECT_TRUE(FramePipeline::roomsDiffer({{1, {2, 3}}}, {{1, {2}}}));
  EXPECT_TRUE(FramePipeline::roomsDiffer({{1, {2}}}, {{1, {2}}, {4, {5}}}));
  EXPECT_TRUE(FramePipeline::roomsDiffer({{1, {2}}}, {{4, {2}}}));
}

}  // namespace
}  // namespace tovrin::app
