#include <gtest/gtest.h>

#include "base/fake_time.h"
#include "stream/src/live/live_session.h"

namespace tovrin::stream {
namespace {

using client::EncoderCommand;
using media::VideoCodec;

// The room answers after chosen delays on the fake clock; -1 never answers.
class FakeRoom final : public LiveRoom {
 public:
  struct Script {
    std::int64_t connect_ms = 100;
    std::optional<std::string> connect_error;
    std::int64_t publish_ms = 50;
    std::optional<std::string> publish_error;
    std::int64_t unpublish_ms = 10;
    std::int64_t audio_publish_ms = 30;
    std::optional<std::string> audio_publish_error;
  };
  FakeRoom(base::FakeTime& time, Script& script, std::vector<std::string>& calls)
      : time_(time), script_(script), calls_(calls) {}

  void connect(const std::string& url, const std::string&, const IceSettings&,
               std::function<void(std::optional<std::string>)> done) override {
    calls_.push_back("connect " + url);
    later(script_.connect_ms, [this, done] { done(script_.connect_error); });
  }
  std::string name() const override { return "stream-room"; }
  std::string identity() const override { return "streamer"; }
  void publish_video(const VideoPublishOptions& o, std::function<void(base::Result<PublishedVideo>)> done) override {
    calls_.push_back("publish " + std::string(media::wire_name(o.codec)) + " " + std::to_string(o.max_bitrate_bps) +
                     " " + std::to_string(static_cast<int>(o.max_framerate)));
    const auto n = ++published_;
    later(script_.publish_ms, [this, done, n] {
      if (script_.publish_error) {
        done(base::make_error("publish", *script_.publish_error));
      } else {
        done(PublishedVideo{"TR_" + std::to_string(n), nullptr});
      }
    });
  }
  std::shared_ptr<GameAudioSink> create_audio_source() override { return nullptr; }
  void publish_audio(std::shared_ptr<GameAudioSink>, std::function<void(base::Result<std::string>)> done) override {
    calls_.push_back("publish game-audio");
    later(script_.audio_publish_ms, [this, done] {
      if (script_.audio_publish_error) {
        done(base::make_error("publish", *script_.audio_publish_error));
      } else {
        done(std::string("TR_audio"));
      }
    });
  }
  void unpublish(const std::string& track, std::function<void(std::optional<std::string>)> done) override {
    calls_.push_back("unpublish " + track);
    later(script_.unpublish_ms, [done] { done(std::nullopt); });
  }
  void close() override { calls_.push_back("close"); }
  void set_events(LiveRoomEvents events) override { events_ = std::move(events); }

  LiveRoomEvents events_;

 private:
  void later(std::int64_t ms, std::function<void()> fn) {
    if (ms >= 0) {
      time_.start(ms, std::move(fn));
    }
  }
  base::FakeTime& time_;
  Script& script_;
  std::vector<std::string>& calls_;
  int published_ = 0;
};

class FakeThreads final : public PipelineThreads {
 public:
  void send_encoder(const EncoderCommand& c) override {
    encoder.push_back(c);
    if (c.tag == EncoderCommand::Tag::SwitchCodec && switches) {
      stats.codec = c.flag;
    }
  }
  void send_pump(PumpCommand c) override { pump.push_back(std::move(c)); }
  const client::EncoderStats& encoder_stats() const override { return stats; }
  const PumpCounters& pump_counters() const override { return counters; }
  std::pair<std::uint64_t, std::uint64_t> capture_counts() const override { return {0, 0}; }
  void join_threads(std::int64_t limit_ms) override { joins.push_back(limit_ms); }
  void pass_control_packet(std::vector<std::uint8_t> bytes, std::optional<std::string> sender) override {
    packets.emplace_back(std::move(bytes), std::move(sender));
  }
  void set_controller(const std::optional<std::string>& identity) override { controllers.push_back(identity); }
  void stop_inject(std::int64_t limit_ms) override { inject_stops.push_back(limit_ms); }

  int count(EncoderCommand::Tag tag) const {
    return static_cast<int>(std::count_if(encoder.begin(), encoder.end(), [&](auto& c) { return c.tag == tag; }));
  }
  std::vector<EncoderCommand> encoder;
  std::vector<PumpCommand> pump;
  std::vector<std::int64_t> joins;
  std::vector<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>> packets;
  std::vector<std::optional<std::string>> controllers;
  std::vector<std::int64_t> inject_stops;
  client::EncoderStats stats;
  PumpCounters counters;
  bool switches = true;
};

// One session over the fakes, on the fake clock.
struct Harness {
  Harness() {
    LiveSessionDeps deps;
    deps.clock = &time;
    deps.timers = &time;
    deps.send = [this](const FromLive& m) { sent.push_back(m); };
    deps.ice = [] { return base::Result<IceSettings>(IceSettings{}); };
    deps.make_room = [this] {
      auto r = std::make_unique<FakeRoom>(time, script, calls);
      room = r.get();
      return r;
    };
    deps.start_pipeline = [this](const SourceId&, const ToLiveStart& s) -> base::Result<LivePipeline> {
      if (pipeline_error) {
        return base::make_error("pipeline", *pipeline_error);
      }
      auto t = std::make_unique<FakeThreads>();
      threads = t.get();
      t->stats.width = 1280;
      t->stats.height = 720;
      t->stats.codec = s.codec == VideoCodec::Av1 ? 1 : 0;
      LivePipeline p;
      p.threads = std::move(t);
      p.quality = s.quality;
      p.codec = s.codec;
      return p;
    };
    // A worker answers 5 ms after it was handed the work.
    deps.run_blocking = [this](std::function<void()> work, std::function<void()> done) {
      work();
      time.start(5, std::move(done));
    };
    deps.feed_kind = [](const SourceId&) { return FeedKind::from_tag(0, 4242); };
    deps.start_feed = [this](const FeedKind& kind, std::shared_ptr<GameAudioSink>) -> base::Result<GameAudioFeed> {
      feeds_started.push_back(kind.debug_text());
      if (feed_error) {
        return base::make_error("game_audio", *feed_error);
      }
      // The test keeps the other end of the feed's tap channel: it closes when the feed goes.
      auto [tx, rx] = base::channel<std::optional<GameAudioTap>>();
      GameAudioFeed feed;
      feed.tap_control = std::move(tx);
      feed_ends.push_back(std::move(rx));
      return feed;
    };
    session = std::make_unique<LiveSession>(std::move(deps), [this](LiveEnd e) { ends.push_back(e); });
  }

  // Feeds that were started and have since been stopped and released.
  std::size_t feeds_stopped() {
    return static_cast<std::size_t>(std::count_if(
        feed_ends.begin(), feed_ends.end(), [](auto& rx) { return rx.try_recv().status == base::RecvStatus::Closed; }));
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (const auto* e = std::get_if<FromLiveError>(&m)) {
        out.push_back(e->message);
      }
    }
    return out;
  }
  std::optional<bool> last_stats_game_audio() const {
    std::optional<bool> out;
    for (const auto& m : sent) {
      if (const auto* s = std::get_if<FromLiveStats>(&m)) {
        out = s->game_audio;
      }
    }
    return out;
  }

  static ToLiveStart start_line(std::string source = "w:42") {
    ToLiveStart s;
    s.url = "ws://127.0.0.1:7880";
    s.token = "sekrit-token";
    s.source = std::move(source);
    s.quality = {std::nullopt, 60, 6000};
    return s;
  }
  void line(ToLive m) { session->post(LiveLine{std::move(m)}); }
  void go_live() {
    line(start_line());
    time.advance(200);
    ASSERT_TRUE(is_live());
  }
  bool is_live() const {
    return std::any_of(sent.begin(), sent.end(), [](const FromLive& m) {
      const auto* s = std::get_if<FromLiveState>(&m);
      return s && s->state == LiveState::Live;
    });
  }
  std::vector<LiveState> states() const {
    std::vector<LiveState> out;
    for (const auto& m : sent) {
      if (const auto* s = std::get_if<FromLiveState>(&m)) {
        out.push_back(s->state);
      }
    }
    return out;
  }

  base::FakeTime time;
  FakeRoom::Script script;
  std::vector<std::string> calls;
  std::vector<FromLive> sent;
  std::vector<LiveEnd> ends;
  std::optional<std::string> pipeline_error;
  FakeRoom* room = nullptr;
  FakeThreads* threads = nullptr;
  std::vector<std::string> feeds_started;
  std::vector<base::Receiver<std::optional<GameAudioTap>>> feed_ends;
  std::optional<std::string> feed_error;
  std::unique_ptr<LiveSession> session;
};

class SessionTest : public ::testing::Test, public Harness {};

TEST(LiveSession, EndsBeforeStart) {
  struct Case {
    LiveEvent event;
    LiveEnd end;
  };
  const Case cases[] = {
      {LiveLine{ToLiveStop{}}, {"stop", false}}, {StdinEnded{}, {"stop", false}}, {AppGone{}, {"stop", true}}};
  for (const auto& c : cases) {
    Harness h;
    h.line(ToLiveQuality{});
    h.session->post(CodecChanged{});
    EXPECT_TRUE(h.ends.empty());
    h.session->post(c.event);
    EXPECT_EQ(h.ends, std::vector<LiveEnd>{c.end});
    EXPECT_TRUE(h.sent.empty()) << "no starting line";
    EXPECT_EQ(h.room, nullptr);
  }
}

TEST_F(SessionTest, StartFailuresEndWithoutARoom) {
  line(start_line("x:nonsense"));
  EXPECT_EQ(states(), std::vector<LiveState>{LiveState::Starting});
  EXPECT_EQ(ends, (std::vector<LiveEnd>{{"failed: that is not a window or screen this helper knows", false}}));
  EXPECT_EQ(room, nullptr);
}

TEST_F(SessionTest, JoinPublishesAndGoesLive) {
  line(start_line());
  EXPECT_EQ(calls, std::vector<std::string>{"connect ws://127.0.0.1:7880"});
  time.advance(100);
  EXPECT_EQ(calls.back(), "publish h264 6000000 60");
  time.advance(50);
  EXPECT_EQ(states(), (std::vector<LiveState>{LiveState::Starting, LiveState::Live}));
  ASSERT_EQ(threads->pump.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SetVideoSource>(threads->pump[0]));
  EXPECT_EQ(threads->count(EncoderCommand::Tag::ForceKeyframe), 1);
  EXPECT_EQ(session->pipeline()->video_track, "TR_1");

  // A second start is only logged.
  line(start_line());
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(SessionTest, JoinFailuresEndTheStream) {
  struct Case {
    FakeRoom::Script script;
    std::int64_t wait_ms;
    std::string reason;
  };
  FakeRoom::Script slow;
  slow.connect_ms = -1;
  FakeRoom::Script refused;
  refused.connect_error = "HTTP 401 for ws://127.0.0.1:7880/rtc?access_token=sekrit-token&auto_subscribe=1";
  FakeRoom::Script no_publish;
  no_publish.publish_ms = -1;
  FakeRoom::Script bad_publish;
  bad_publish.publish_error = "codec refused";
  const Case cases[] = {
      {slow, 20'000, "failed: joining the stream room took too long"},
      {refused, 100,
       "failed: could not join the stream room: HTTP 401 for "
       "ws://127.0.0.1:7880/rtc?access_token=<token>&auto_subscribe=1"},
      {no_publish, 10'100, "failed: publishing the stream took too long"},
      {bad_publish, 150, "failed: could not publish the stream: codec refused"},
  };
  for (const auto& c : cases) {
    Harness fresh;
    fresh.script = c.script;
    fresh.line(Harness::start_line());
    fresh.time.advance(c.wait_ms - 1);
    EXPECT_TRUE(fresh.ends.empty()) << c.reason;
    fresh.time.advance(1);
    ASSERT_EQ(fresh.ends.size(), 1u) << c.reason;
    EXPECT_EQ(fresh.ends[0].reason, c.reason);
    EXPECT_EQ(fresh.states().back(), LiveState::Starting) << "no live line";
    EXPECT_EQ(fresh.calls.back(), "close");
    EXPECT_EQ(fresh.threads->joins, std::vector<std::int64_t>{3000});
  }
}

TEST_F(SessionTest, LinesDuringTheJoinRunInOrderAfterLive) {
  line(start_line());
  line(ToLiveQuality{{std::nullopt, 30, 9000}});
  line(ToLiveCodec{VideoCodec::Av1});
  time.advance(150);
  ASSERT_TRUE(is_live());
  // The quality re-publishes with the higher cap, then the codec change re-publishes as AV1.
  time.advance(1000);
  const std::vector<std::string> expected{
      "connect ws://127.0.0.1:7880", "publish h264 6000000 60", "unpublish TR_1",
      "publish h264 9000000 30",     "unpublish TR_2",          "publish av1 9000000 30"};
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6), expected);
  EXPECT_EQ(threads->count(EncoderCommand::Tag::SetPlan), 1);
  EXPECT_EQ(threads->count(EncoderCommand::Tag::SwitchCodec), 1);
  EXPECT_TRUE(ends.empty());
}

TEST_F(SessionTest, StopDuringTheJoinCutsItShort) {
  script.connect_ms = -1;
  line(start_line());
  time.advance(5000);
  line(ToLiveStop{});
  time.advance(10);
  EXPECT_EQ(ends, (std::vector<LiveEnd>{{"stop", false}}));
  EXPECT_EQ(calls.back(), "close");
  EXPECT_FALSE(is_live());
  // The abandoned join never comes back.
  time.advance(30'000);
  EXPECT_EQ(ends.size(), 1u);
}

TEST_F(SessionTest, AppGoneTearsDownWithinTheBudget) {
  go_live();
  script.unpublish_ms = -1;  // the room never answers
  const auto gone_at = time.monotonic_ms();
  session->post(AppGone{});
  while (ends.empty() && time.monotonic_ms() - gone_at < 5000) {
    time.advance(10);
  }
  ASSERT_EQ(ends, (std::vector<LiveEnd>{{"stop", true}}));
  EXPECT_LE(time.monotonic_ms() - gone_at, LiveSession::kAppGoneBudgetMs);
  EXPECT_EQ(threads->joins, std::vector<std::int64_t>{120});
  EXPECT_EQ(threads->inject_stops, std::vector<std::int64_t>{800}) << "the inject stop is capped by the budget";
}

TEST_F(SessionTest, OrdinaryStopLeavesTheRoomThenJoins) {
  go_live();
  session->post(StdinEnded{});
  time.advance(100);
  EXPECT_EQ(ends, (std::vector<LiveEnd>{{"stop", false}}));
  EXPECT_EQ(calls[calls.size() - 2], "unpublish TR_1");
  EXPECT_EQ(calls.back(), "close");
  EXPECT_TRUE(std::holds_alternative<SetVideoSource>(threads->pump.back()));
  EXPECT_EQ(std::get<SetVideoSource>(threads->pump.back()).source, nullptr);
  EXPECT_EQ(threads->joins, std::vector<std::int64_t>{3000});
  session->post(AppGone{});
  EXPECT_EQ(ends.size(), 1u);
}

TEST_F(SessionTest, PipelineEndsAndRoomLoss) {
  struct Case {
    std::function<void(Harness&)> act;
    std::string reason;
    bool closes;
  };
  const Case cases[] = {
      {[](Harness& t) { t.session->post(CaptureEnded{}); }, "source_ended", true},
      {[](Harness& t) { t.session->post(EncoderEnded{}); }, "failed: the video encoder stopped", true},
      {[](Harness& t) { t.room->events_.disconnected("server shutdown"); }, "disconnected", false},
  };
  for (const auto& c : cases) {
    Harness t;
    t.go_live();
    const auto before = t.calls.size();
    c.act(t);
    t.time.advance(100);
    ASSERT_EQ(t.ends.size(), 1u);
    EXPECT_EQ(t.ends[0].reason, c.reason);
    EXPECT_EQ(t.calls.size() > before, c.closes) << "a room that is gone gets no calls";
  }
}

TEST_F(SessionTest, CodecChangesRepublishOrSwitch) {
  go_live();
  // The encoder falls back by itself: the next tick follows it.
  threads->stats.codec = 1;
  time.advance(1000);
  time.advance(100);
  EXPECT_EQ(calls.back(), "publish av1 6000000 60");
  EXPECT_EQ(session->pipeline()->published_codec, VideoCodec::Av1);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](auto& m) { return std::holds_alternative<FromLiveStats>(m); }));

  // Asking for what the track already carries only switches the encoder.
  const auto n = calls.size();
  line(ToLiveCodec{VideoCodec::Av1});
  EXPECT_EQ(calls.size(), n);
  EXPECT_EQ(threads->count(EncoderCommand::Tag::SwitchCodec), 1);

  // An encoder that does not switch: after the 2 s wait the track carries what it makes.
  threads->switches = false;
  line(ToLiveCodec{VideoCodec::H264});
  time.advance(1990);
  EXPECT_EQ(calls.back(), "unpublish TR_2");
  time.advance(100);
  EXPECT_EQ(calls.back(), "publish av1 6000000 60");
  EXPECT_TRUE(ends.empty());
}

TEST_F(SessionTest, QualityRepublishesOnlyForAHigherCap) {
  go_live();
  const auto n = calls.size();
  line(ToLiveQuality{{720, 0, 3000}});
  time.advance(100);
  EXPECT_EQ(calls.size(), n);
  ASSERT_FALSE(threads->encoder.empty());
  EXPECT_EQ(threads->encoder.back().value, 1u) << "fps 0 reads as 1";
  EXPECT_EQ(threads->encoder.back().flag, static_cast<std::uint8_t>(client::ResolutionStep::P720));
  EXPECT_TRUE(std::holds_alternative<SetUploadCap>(threads->pump.back()));
  line(ToLiveQuality{{720, 30, 7000}});
  time.advance(100);
  EXPECT_EQ(calls.back(), "publish h264 7000000 30");
}

TEST_F(SessionTest, TheControllerLeavesAndComesBack) {
  go_live();
  line(ToLiveControl{"viewer-1"});
  room->events_.participant_disconnected("viewer-1");
  EXPECT_EQ(session->pipeline()->controller, std::nullopt);
  room->events_.participant_connected("viewer-2");
  EXPECT_EQ(session->pipeline()->controller, std::nullopt);
  room->events_.participant_connected("viewer-1");
  EXPECT_EQ(session->pipeline()->controller, "viewer-1");

  // A control line drops the remembered one.
  room->events_.participant_disconnected("viewer-1");
  line(ToLiveControl{std::nullopt});
  room->events_.participant_connected("viewer-1");
  EXPECT_EQ(session->pipeline()->controller, std::nullopt);
  const std::vector<std::optional<std::string>> told{"viewer-1", std::nullopt, "viewer-1", std::nullopt, std::nullopt};
  EXPECT_EQ(threads->controllers, told) << "the inject thread hears every change";

  // Control packets go to the inject thread with their sender; other topics do not.
  room->events_.data_received({1, 2}, "control", std::string("viewer-1"));
  room->events_.data_received({3}, "control", std::nullopt);
  room->events_.data_received({4}, "chat", std::string("viewer-1"));
  ASSERT_EQ(threads->packets.size(), 2u);
  EXPECT_EQ(threads->packets[0].second, "viewer-1");
  EXPECT_EQ(threads->packets[1].second, std::nullopt);
}

TEST(RedactToken, EveryOccurrenceGoes) {
  EXPECT_EQ(redact_token("a tok b tok", "tok"), "a <token> b <token>");
  EXPECT_EQ(redact_token("tok", "tok"), "<token>");
  EXPECT_EQ(redact_token("x", ""), "x");
  EXPECT_EQ(redact_token("<token>", "token"), "<<token>>");
}

TEST_F(SessionTest, GameAudioAskedAtStartIsPublishedAfterTheJoinAndStoppedAfterTheRoomIsLeft) {
  auto start = start_line();
  start.game_audio = true;
  line(start);
  time.advance(1100);
  EXPECT_EQ(feeds_started, std::vector<std::string>{"Capture(Process(4242))"});
  ASSERT_NE(std::find(calls.begin(), calls.end(), "publish game-audio"), calls.end());
  EXPECT_EQ(last_stats_game_audio(), true);
  EXPECT_TRUE(errors().empty());
  line(ToLiveStop{});
  time.advance(5000);
  ASSERT_EQ(ends, (std::vector<LiveEnd>{{"stop", false}}));
  const auto audio = std::find(calls.begin(), calls.end(), "unpublish TR_audio");
  ASSERT_NE(audio, calls.end());
  EXPECT_NE(std::find(audio, calls.end(), "close"), calls.end());
  EXPECT_EQ(feeds_stopped(), 1u);
}

TEST_F(SessionTest, GameAudioThatFailsLeavesTheVideoStreamRunning) {
  struct Case {
    const char* name;
    std::optional<std::string> feed_error;
    std::optional<std::string> publish_error;
    std::int64_t publish_ms;
    std::string message;
    std::size_t stopped;
  };
  const Case cases[] = {
      {"feed", "game audio: the device did not answer within five seconds", std::nullopt, 30,
       "Game audio did not start: game audio: the device did not answer within five seconds", 0},
      {"publish", std::nullopt, "bad track for sekrit-token", 30,
       "Game audio did not start: could not publish the game audio: bad track for <token>", 1},
      {"timeout", std::nullopt, std::nullopt, -1, "Game audio did not start: publishing the game audio took too long",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.feed_error = c.feed_error;
    h.script.audio_publish_error = c.publish_error;
    h.script.audio_publish_ms = c.publish_ms;
    h.go_live();
    h.line(ToLiveGameAudio{true});
    h.time.advance(11'000);
    EXPECT_EQ(h.errors(), std::vector<std::string>{c.message});
    // A feed that had started is stopped before the error goes out.
    EXPECT_EQ(h.feeds_stopped(), c.stopped);
    EXPECT_EQ(h.last_stats_game_audio(), false);
    EXPECT_TRUE(h.ends.empty());
  }
}

TEST_F(SessionTest, GameAudioSwitchedOffIsUnpublishedAndStoppedWhetherStartingOrRunning) {
  go_live();
  line(ToLiveGameAudio{true});
  line(ToLiveGameAudio{true});  // already starting: no second start
  line(ToLiveGameAudio{false});
  time.advance(200);
  EXPECT_EQ(feeds_started.size(), 1u);
  EXPECT_EQ(feeds_stopped(), 1u);
  EXPECT_TRUE(errors().empty());
  line(ToLiveGameAudio{true});
  time.advance(200);
  ASSERT_EQ(feeds_started.size(), 2u);
  EXPECT_EQ(feeds_stopped(), 1u);
  line(ToLiveGameAudio{false});
  time.advance(200);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unpublish TR_audio"), 2);
  EXPECT_EQ(feeds_stopped(), 2u);
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(ends.empty());
}

}  // namespace
}  // namespace tovrin::stream
