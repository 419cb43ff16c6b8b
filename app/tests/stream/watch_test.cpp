// The watch controller over fake viewers on the fake clock: every way a watch ends, the hold over
// a server restart, a control grant before the window opens, and what viewers write back.
#include <gtest/gtest.h>

#include "app/copy/lines.h"
#include "app/stream/watch.h"
#include "base/fake_time.h"
#include "tests/support/gate.h"

namespace tovrin::app {
namespace {

// Stands in for the viewer process. What the controller sends is kept in `records` and `tags`, and
// a test plays the viewer's side through `line` and `onGone`.
class FakeView final : public WatchView {
 public:
  QStringList tags;
  std::vector<Json> records;
  bool closed = false;
  std::function<void(const FromWatch&)> onMessage;
  std::function<void()> onGone;

  void send(const ToWatch& r) override {
    records.push_back(r.toJson().value());
    tags << r.tag();
  }
  QCoro::Task<void> show() override {
    tags << QStringLiteral("show");
    co_return;
  }
  QCoro::Task<void> close() override {
    closed = true;
    co_return;
  }
  // Goes through the same JSON parsing as a viewer's message and calls the controller directly, so
  // its effects are there when this returns.
  void line(const Json& j) { onMessage(FromWatch::fromJson(j).value()); }
};

// A controller for user 1 with user 2 streaming in the call's channel. Server, viewer and clock
// are all fakes, and a test changes the public fields to steer what the controller sees next.
struct Fixture {
  base::FakeTime time;
  std::vector<Json> frames;
  std::vector<WatchReport> reports;
  std::shared_ptr<World> world = World::empty()->_copy();
  SettingsPtr settings = AppSettings::defaults();
  std::optional<QString> url = QStringLiteral("ws://127.0.0.1/rtc");
  bool restarted = false;
  bool failOpen = false;
  // Not owned. While set, the opener waits on it, which leaves a watch granted but without a
  // viewer; null lets viewers open at once.
  tovrin::testing::Gate* gate = nullptr;
  std::map<qint64, std::shared_ptr<FakeView>> views;
  // Shares `frames` with the controller's own sends, so one list shows the order of everything
  // sent to the server. The expiry callback uses `watch`, which is built later, so no ask may
  // expire before the constructor has finished.
  StreamAsks asks{time,
                  [this](const ClientMsg& f) {
                    frames.push_back(f.toJson().value());
                    return true;
                  },
                  [this](std::int64_t s, bool r) { watch->onAskExpired(s, r); }};
  // Declared after `asks` and so destroyed before it, because the controller keeps a pointer to
  // `asks`.
  std::unique_ptr<WatchController> watch;

  Fixture() {
    world->me = User{1, QStringLiteral("ann")};
    world->streamsSupported = true;
    world->streamControl = true;
    world->users.insert(2, User{2, QStringLiteral("bob")});
    listStream(2);
    WatchDeps d;
    // The callbacks are taken by value, so they live in the coroutine's frame while it waits on
    // the gate.
    d.opener = [this](qint64 streamer, std::function<void(const FromWatch&)> onMessage,
                      std::function<void()> onGone) -> QCoro::Task<WatchViewPtr> {
      if (gate)
        co_await gate->wait();
      // Thrown inside the coroutine, so the failure reaches the controller when it awaits the
      // task, not when it calls the opener.
      if (failOpen)
        throw std::runtime_error("ProcessException");
      auto v = std::make_shared<FakeView>();
      v->onMessage = std::move(onMessage);
      v->onGone = std::move(onGone);
      views[streamer] = v;
      co_return v;
    };
    d.decoders = [] { return std::optional<QList<VideoCodec>>(QList<VideoCodec>{VideoCodec::h264}); };
    d.helperWatch = true;
    d.asks = &asks;
    d.send = [this](const ClientMsg& f) {
      frames.push_back(f.toJson().value());
      return true;
    };
    // The callbacks read the fixture's fields at each call, so a change to `world`, `url`,
    // `settings` or `restarted` during a test takes effect without a new controller.
    d.world = [this] { return WorldPtr(world); };
    d.callChannel = [] { return std::optional<qint64>(10); };
    d.livekitUrl = [this] { return url; };
    d.settings = [this] { return settings; };
    d.updateSettings = [this](SettingsPtr s) { settings = std::move(s); };
    d.lang = [] { return UiLang::en; };
    d.sendWatchReport = [this](const WatchReport& r) { reports.push_back(r); };
    d.serverRestarted = [this] { return restarted; };
    // Clock and timers are the same object, so one `time.advance` moves the timestamps and fires
    // the timers that fall due.
    d.clock = &time;
    d.timers = &time;
    watch = std::make_unique<WatchController>(std::move(d));
  }
  void listStream(qint64 streamer, std::optional<qint64> fps = std::nullopt) {
    LiveStreamInfo s;
    s.channelId = 10;
    s.title = QStringLiteral("Game");
    s.fps = fps;
    world->streams.insert(streamer, s);
  }
  ServerStreamToken token(qint64 s = 2) const { return ServerStreamToken{s, QStringLiteral("stream-2"), "view-tok"}; }
  /// Watches user 2 up to an open viewer.
  std::shared_ptr<FakeView> open() {
    // `answered` is false when the ask was given up in the meantime, and then the token must not
    // be passed on. The result is null when no viewer came up, as with `failOpen` or without a
    // url.
    watch->watch(2);
    if (asks.answered(2))
      watch->onToken(token());
    return views[2];
  }
  /// `seconds` of picture at one status a second.
  void picture(FakeView& v, int seconds) {
    // `frames` starts again from 30 on each call. The clock moves after each line, so 31 calls
    // span the 30 s of picture a report needs.
    for (int i = 0; i < seconds; ++i) {
      v.line(Json{{"t", "status"},
                  {"d",
                   {{"width", 1280},
                    {"height", 720},
                    {"fps", 30.0},
                    {"kbps", 4000},
                    {"frames", 30 * (i + 1)},
                    {"freezes", 0}}}});
      time.advance(1000);
    }
  }
  // Counts the `stream_leave` frames from both send paths, the controller's own and those of
  // `asks`.
  int leaves() const {
    int n = 0;
    for (const Json& f : frames)
      n += f["t"] == "stream_leave" ? 1 : 0;
    return n;
  }
};

TEST(WatchController, OpenSendsHelloFromTheSettings) {
  Fixture f;
  ASSERT_TRUE(f.watch->canWatch(2));
  EXPECT_FALSE(f.watch->canWatch(1));  // myself
  f.watch->watch(2);
  EXPECT_EQ(f.frames.back(),
            (Json{{"t", "stream_watch"}, {"d", {{"streamer", 2}, {"control", true}, {"decoders", {"h264"}}}}}));
  EXPECT_FALSE(f.watch->canWatch(2));  // one watch per streamer
  ASSERT_TRUE(f.asks.answered(2));
  f.watch->onToken(f.token());
  // With no gate the opener finishes inside `onToken`, so the viewer and its hello are there
  // without running an event loop.
  auto v = f.views[2];
  ASSERT_TRUE(v);
  const Json hello = v->records.at(0);
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["d"]["url"], "ws://127.0.0.1/rtc");
  EXPECT_EQ(hello["d"]["token"], "view-tok");
  EXPECT_EQ(hello["d"]["streamer"], "bob");
  EXPECT_EQ(hello["d"]["title"], "Game");
  EXPECT_EQ(hello["d"]["volume"], 1.0);
  EXPECT_EQ(hello["d"]["lang"], "en");
  // The default settings hold no stored viewer window, so the hello leaves the field out.
  EXPECT_FALSE(hello["d"].contains("window"));
  EXPECT_EQ(f.watch->watching().value(2).phase, WatchPhase::open);
}

// How a watch ends: whether `stream_leave` goes out, the trail's reason (seen in the report of a
// watch with more than 30 s of picture) and the notice.
TEST(WatchController, EndTable) {
  // `run` takes one watch from start to end; the other fields are what must be left behind.
  // `reason` is also none where the watch ended without enough picture for a report.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
    int leaves;
    std::optional<QString> reason;  // none: no report
    std::optional<UserLine> notice;
  };
  const std::vector<Case> cases = {
      {"close while queued",
       [](Fixture& f) {
         // The ask for streamer 9 is still unanswered, so the one for 2 waits behind it. Closing
         // takes it out of the queue, and answering 9 must then send nothing for 2.
         f.asks.ask(9, ClientStreamWatch{9, false, {}});
         f.watch->watch(2);
         f.watch->close(2);
         f.asks.answered(9);
       },
       0, std::nullopt, std::nullopt},
      {"close while in flight, then granted",
       [](Fixture& f) {
         // The ask has already gone out, so closing can only mark it. The leave waits until the
         // server has answered.
         f.watch->watch(2);
         f.watch->close(2);
         EXPECT_EQ(f.leaves(), 0);
         EXPECT_FALSE(f.asks.answered(2));  // the undo goes out now
       },
       1, std::nullopt, std::nullopt},
      {"viewer closed",
       [](Fixture& f) {
         auto v = f.open();
         f.picture(*v, 31);
         v->line(Json{{"t", "closed"}, {"d", {{"reason", "user"}}}});
       },
       1, QStringLiteral("user"), std::nullopt},
      {"viewer failed",
       [](Fixture& f) {
         auto v = f.open();
         f.picture(*v, 31);
         v->line(Json{{"t", "closed"}, {"d", {{"reason", "failed"}}}});
       },
       1, QStringLiteral("failed"), watchFailedLine()},
      {"viewer exits",
       [](Fixture& f) {
         auto v = f.open();
         f.picture(*v, 31);
         // The process went without a `closed` message, so the watch ends as "gone", with a notice
         // because nobody asked for it.
         v->onGone();
       },
       1, QStringLiteral("gone"), watchGoneLine()},
      {"viewer exits after close",
       [](Fixture& f) {
         auto v = f.open();
         f.picture(*v, 31);
         // The same exit after the user's own close keeps the reason "gone" but shows no notice.
         f.watch->close(2);
         v->onGone();
       },
       1, QStringLiteral("gone"), std::nullopt},
      {"viewer ignores stop",
       [](Fixture& f) {
         auto v = f.open();
         f.picture(*v, 31);
         f.watch->close(2);
         // The viewer never answers the stop. After this wait the controller closes it itself and
         // the trail ends with "stop".
         f.time.advance(WatchController::kClosingMs);
         EXPECT_TRUE(v->closed);
       },
       1, QStringLiteral("stop"), std::nullopt},
      {"stream ended with a viewer",
       [](Fixture& f) {
         auto v = f.open();
         f.picture(*v, 31);
         // The viewer is told first and is dropped only after `kEndedMs`. Only the controller
         // hears of the end: the fixture's world still lists the stream, which is why
         // `canWatch(2)` holds at the end of the table.
         f.watch->onServer(ServerStreamState{2, false, std::nullopt, false, std::nullopt});
         EXPECT_TRUE(v->tags.contains("ended"));
         f.time.advance(WatchController::kEndedMs);
       },
       1, QStringLiteral("ended"), std::nullopt},
      {"stream ended without a viewer",
       [](Fixture& f) {
         f.watch->watch(2);
         // The ask is still open and there is no viewer to tell, so the watch goes at once with a
         // notice and no leave.
         f.watch->onServer(ServerStreamState{2, false, std::nullopt, false, std::nullopt});
       },
       0, std::nullopt, watchEndedLine()},
      {"refused peer_not_in_channel",
       [](Fixture& f) {
         f.watch->watch(2);
         // `refused` names the streamer whose ask was turned down. A refused watch was never
         // granted, so no leave follows.
         f.watch->onRefused(*f.asks.refused(QStringLiteral("peer_not_in_channel")), "peer_not_in_channel");
       },
       0, std::nullopt, watchSameChannelLine()},
      {"refused bad_target",
       [](Fixture& f) {
         f.watch->watch(2);
         f.watch->onRefused(*f.asks.refused(QStringLiteral("bad_target")), "bad_target");
       },
       0, std::nullopt, watchOwnLine()},
      {"no answer",
       [](Fixture& f) {
         f.watch->watch(2);
         // Unlike a refusal, silence still sends a leave, since nothing tells whether the server
         // took the ask.
         f.time.advance(StreamAsks::kAskTimeoutMs);
       },
       1, std::nullopt, noticeNoAnswerLine()},
      {"no room address",
       [](Fixture& f) {
         // The token has been granted by the time the missing address shows, so the watch has to
         // be left on the server although no viewer opened.
         f.url.reset();
         f.open();
       },
       1, std::nullopt, noticeStreamUnavailableLine()},
      {"viewer does not open",
       [](Fixture& f) {
         f.failOpen = true;
         f.open();
       },
       1, std::nullopt, watchNoStartLine()},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so frames, reports and notices cannot carry over.
    Fixture f;
    c.run(f);
    EXPECT_TRUE(f.watch->watching().isEmpty()) << c.name;
    EXPECT_EQ(f.leaves(), c.leaves) << c.name;
    EXPECT_EQ(f.watch->notice(), c.notice) << c.name;
    if (c.reason) {
      ASSERT_EQ(f.reports.size(), 1u) << c.name;
      EXPECT_TRUE(f.reports[0].message.section('\n', 0, 0).endsWith(QStringLiteral(", closed ") + *c.reason))
          << c.name << ": " << f.reports[0].message.toStdString();
    } else {
      EXPECT_TRUE(f.reports.empty()) << c.name;
    }
    // `operator[]` gives a null pointer for the cases in which no viewer opened, and they skip
    // this check.
    if (auto v = f.views[2]) {
      EXPECT_TRUE(v->closed) << c.name;
    }
    // Once dropped, the streamer can be watched again.
    EXPECT_TRUE(f.watch->canWatch(2)) << c.name;
  }
}

// The first message after connecting, listing the given streamers as live in channel 10. An empty
// list is a restarted server that does not know of the stream yet.
ServerReady readyListing(QList<qint64> streamers) {
  ServerReady r;
  r.me = User{1, QStringLiteral("ann")};
  QList<LiveStream> list;
  for (const qint64 s : streamers)
    list << LiveStream{s, 10, QStringLiteral("Game"), std::nullopt, std::nullopt, false, {}};
  r.streams = list;
  return r;
}

TEST(WatchController, HoldsAnOpenViewerOverAServerRestart) {
  Fixture f;
  auto v = f.open();
  // Set before the ready message. It tells the controller that a missing stream comes from the
  // restart, not from the streamer stopping.
  f.restarted = true;
  f.watch->onServer(readyListing({}));
  f.time.advance(10000);
  EXPECT_FALSE(v->closed);
  // The call is back, and this makes the controller ask for the stream again: `open` sent the
  // first `stream_watch`, this sends the second.
  f.watch->onCallToken();
  const int asked = static_cast<int>(
      std::count_if(f.frames.begin(), f.frames.end(), [](const Json& j) { return j["t"] == "stream_watch"; }));
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(f.asks.answered(2));
  f.watch->onToken(f.token());
  // A whole hold period after the new grant. Had the hold timer stayed armed, the viewer would be
  // closed here.
  f.time.advance(WatchController::kHoldMs);
  EXPECT_FALSE(v->closed);
  EXPECT_EQ(f.watch->watching().size(), 1);
  EXPECT_EQ(v->records.size(), 1u);  // only the hello: the new token is not used

  // Without the call coming back within 30 s the watch ends with the restart notice.
  Fixture g;
  auto w = g.open();
  g.restarted = true;
  g.watch->onServer(readyListing({}));
  // Two waits follow each other: the hold runs out and the viewer is told, then `kEndedMs` later
  // the watch is dropped.
  g.time.advance(WatchController::kHoldMs);
  EXPECT_EQ(g.watch->notice(), watchRestartLostLine());
  EXPECT_TRUE(w->tags.contains("ended"));
  g.time.advance(WatchController::kEndedMs);
  EXPECT_TRUE(g.watch->watching().isEmpty());
}

TEST(WatchController, ControlGrantBeforeTheWindowOpensFollowsTheHello) {
  Fixture f;
  tovrin::testing::Gate gate;
  f.gate = &gate;
  f.watch->watch(2);
  f.asks.answered(2);
  // The opener starts here and stops at the gate, so the control token below arrives while there
  // is no viewer to send it to.
  f.watch->onToken(f.token());
  f.watch->onControlToken(ServerStreamControlToken{2, "stream-2", "ctl-tok", "u2"});
  // Resumes the opener at once. The hello has to come first, and the control token kept until now
  // follows it.
  gate.open();
  auto v = f.views[2];
  ASSERT_EQ(v->tags, (QStringList{"hello", "control"}));
  EXPECT_EQ(v->records[1]["d"], (Json{{"to", "u2"}, {"token", "ctl-tok"}}));
  // Taken back: the viewer stops control.
  f.watch->onServer(ServerStreamControl{2, std::nullopt, std::nullopt});
  EXPECT_EQ(v->records.back(), (Json{{"t", "control"}, {"d", Json::object()}}));
}

TEST(WatchController, ViewerReportsAreStoredInTheSettings) {
  Fixture f;
  auto v = f.open();
  // A volume above the range is stored as its upper end: 3.5 becomes 2.0.
  v->line(Json{{"t", "volume"}, {"d", {{"volume", 3.5}}}});
  EXPECT_EQ(f.settings->streaming.watchVolume, 2.0);
  // A rectangle without width is dropped whole and the setting stays unset. The negative x is no
  // reason to refuse it, as the next window line shows.
  v->line(Json{{"t", "window"}, {"d", {{"rect", {{"x", -5}, {"y", 3}, {"width", 0}, {"height", 400}}}}}});
  EXPECT_FALSE(f.settings->streaming.viewerWindow);
  v->line(Json{{"t", "window"}, {"d", {{"rect", {{"x", -5}, {"y", 3}, {"width", 640}, {"height", 400}}}}}});
  EXPECT_EQ(f.settings->streaming.viewerWindow, (WindowRect{-5, 3, 640, 400}));
  v->line(Json{{"t", "stats"}, {"d", {{"visible", true}}}});
  EXPECT_TRUE(f.settings->streaming.showStats);
  // An unknown state passes the parser and reads as `off`.
  v->line(Json{{"t", "control"}, {"d", {{"state", "bogus"}}}});
  EXPECT_EQ(f.watch->watching().value(2).control, ControlState::off);
  v->line(Json{{"t", "control"}, {"d", {{"state", "controlling"}}}});
  EXPECT_EQ(f.watch->watching().value(2).control, ControlState::controlling);
  // Settings pushed to open viewers.
  f.watch->prefsChanged();
  EXPECT_EQ(v->records.back()["t"], "prefs");
  EXPECT_EQ(v->records.back()["d"]["volume"], 2.0);
}

}  // namespace
}  // namespace tovrin::app
