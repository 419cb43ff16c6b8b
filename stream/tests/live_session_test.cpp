/*
 * Drives a LiveSession through whole stream lives against fakes for the room, the pipeline
 * threads, the recording and the game audio feed. Harness hands those fakes to the session, and a
 * test then posts lines or events, advances a fake clock and compares what was noted down. Room
 * calls and recording calls share one list, so their relative order can be checked; messages to
 * the app and stream ends have lists of their own. Fake answers arrive only when the clock is
 * advanced far enough, which lets the tests pin time limits to the millisecond. The last two tests
 * leave the fakes and run real threads, for the worker pool's shutdown and for thread start
 * errors.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iterator>
#include <thread>

#include "base/fake_time.h"
#include "stream/src/live/live_session.h"
#include "stream/src/live/pipeline_start.h"
#include "stream/src/live/worker_pool.h"
#include "stream/tests/live_log.h"

namespace tovrin::stream {
namespace {

using media::VideoCodec;
using stream_media::EncoderCommand;

// The room answers after chosen delays on the fake clock; -1 never answers.
class FakeRoom final : public LiveRoom {
 public:
  // Delays are in milliseconds. The room holds this by reference, so a test can change an answer
  // after the stream is live, as the teardown tests do when they set unpublish_ms to -1.
  struct Script {
    std::int64_t connect_ms = 100;
    std::optional<std::string> connect_error;
    std::int64_t publish_ms = 50;
    std::optional<std::string> publish_error;
    std::int64_t unpublish_ms = 10;
    std::int64_t audio_publish_ms = 30;
    std::optional<std::string> audio_publish_error;
    std::int64_t data_ms = 5;
    std::optional<std::string> data_error;
  };
  FakeRoom(base::FakeTime& time, Script& script, std::vector<std::string>& calls)
      : time_(time), script_(script), calls_(calls) {}

  void connect(const std::string& url, const std::string&, const IceSettings&,
               std::function<void(std::optional<std::string>)> done) override {
    calls_.push_back("connect " + url);
    // The delay is read when the call is made, but the error is read when the answer fires, so a
    // change to connect_error in between still counts.
    later(script_.connect_ms, [this, done] { done(script_.connect_error); });
  }
  std::string name() const override { return "stream-room"; }
  std::string identity() const override { return "streamer"; }
  void publish_video(const VideoPublishOptions& o, std::function<void(base::Result<PublishedVideo>)> done) override {
    calls_.push_back("publish " + std::string(media::wire_name(o.codec)) + " " + std::to_string(o.max_bitrate_bps) +
                     " " + std::to_string(static_cast<int>(o.max_framerate)));
    // The number is taken at the call, not at the answer, so tracks are named in publish order:
    // the first is TR_1 and a re-publish gives TR_2. A publish that fails uses up a number too.
    const auto n = ++published_;
    later(script_.publish_ms, [this, done, n] {
      if (script_.publish_error) {
        done(base::make_error("publish", *script_.publish_error));
      } else {
        done(PublishedVideo{"TR_" + std::to_string(n), nullptr});
      }
    });
  }
  // A null sink is enough here because the harness's start_feed ignores the sink it is given.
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
  void publish_data(std::vector<std::uint8_t> payload, const std::string& topic, const std::string& identity,
                    std::function<void(std::optional<std::string>)> done) override {
    calls_.push_back("data " + topic + " to " + identity + " " + std::to_string(payload.size()) + " bytes");
    later(script_.data_ms, [this, done] { done(script_.data_error); });
  }
  void close() override { calls_.push_back("close"); }
  void set_events(LiveRoomEvents events) override { events_ = std::move(events); }

  // Public so that a test can fire the room's events itself, for example a disconnect or a
  // participant leaving.
  LiveRoomEvents events_;

 private:
  // A negative delay drops fn altogether, so the session's callback is never run and only its own
  // time limit can end the wait.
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

// Stands in for the encoder, pump and inject threads by writing down what each is told. Nothing
// runs in the background; the one command with an effect is SwitchCodec, which changes the
// reported stats.
class FakeThreads final : public PipelineThreads {
 public:
  void send_encoder(const EncoderCommand& c) override {
    encoder.push_back(c);
    // The new codec shows in the stats at once, as if the encoder had obeyed. With switches off
    // the command is still recorded but the stats keep the old codec, which is how a test plays an
    // encoder that does not switch.
    if (c.tag == EncoderCommand::Tag::SwitchCodec && switches) {
      stats.codec = c.flag;
    }
  }
  void send_pump(PumpCommand c) override { pump.push_back(std::move(c)); }
  const stream_media::EncoderStats& encoder_stats() const override { return stats; }
  const PumpCounters& pump_counters() const override { return counters; }
  std::pair<std::uint64_t, std::uint64_t> capture_counts() const override { return {0, 0}; }
  void join_threads(std::int64_t limit_ms) override { joins.push_back(limit_ms); }
  void pass_control_packet(std::vector<std::uint8_t> bytes, std::optional<std::string> sender) override {
    packets.emplace_back(std::move(bytes), std::move(sender));
  }
  void set_controller(const std::optional<std::string>& identity) override { controllers.push_back(identity); }
  void stop_inject(std::int64_t limit_ms) override { inject_stops.push_back(limit_ms); }

  // Counts commands by tag over the whole life of the pipeline, so a test that wants only new ones
  // must compare with an earlier count.
  int count(EncoderCommand::Tag tag) const {
    return static_cast<int>(std::count_if(encoder.begin(), encoder.end(), [&](auto& c) { return c.tag == tag; }));
  }
  std::vector<EncoderCommand> encoder;
  std::vector<PumpCommand> pump;
  std::vector<std::int64_t> joins;
  std::vector<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>> packets;
  std::vector<std::optional<std::string>> controllers;
  std::vector<std::int64_t> inject_stops;
  stream_media::EncoderStats stats;
  PumpCounters counters;
  // Cleared by a test to make the encoder ignore codec switches.
  bool switches = true;
};

// A recording that writes what the session does with it to the harness's call list.
class FakeRecording final : public LiveRecording {
 public:
  // One script serves every recording of a harness. spawn_fails stays set and fails each spawn,
  // while stuck is used up by the first recording that reports it.
  struct Script {
    std::optional<RecordStop> spawn_fails;
    std::optional<RecordStop> stuck;
  };
  FakeRecording(std::uint32_t seq, std::vector<std::string>& calls, Script& script)
      : seq_(std::to_string(seq)), calls_(calls), script_(script) {
    shared_.seq = seq;
  }
  std::optional<RecordStop> spawn(bool friends, bool mic) override {
    calls_.push_back(fmt::format("rec {} spawn friends={} mic={}", seq_, friends, mic));
    // A failed spawn leaves shared_.on false, so the session sees a recording that never ran.
    if (!script_.spawn_fails) {
      shared_.on = true;
      shared_.friends = friends;
      shared_.mic = mic;
    }
    return script_.spawn_fails;
  }
  RecordingUnitTap unit_tap() override {
    // The receiver is kept as a member so the far end of the tap lives as long as the recording.
    // Nothing reads from it. This call is not written to the call list; tests see the tap through
    // the pump's SetRecordTap instead.
    auto [tx, rx] = base::channel<RecordUnit>(4);
    units_ = std::move(rx);
    return {std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<std::uint64_t>>(0)};
  }
  GameAudioTap audio_tap() override {
    // Written to the list, unlike unit_tap, so a test can tell that the session asked this
    // recording for a game audio tap.
    calls_.push_back("rec " + seq_ + " audio_tap");
    auto [tx, rx] = base::channel<GamePiece>(4);
    pieces_ = std::move(rx);
    return {std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0)};
  }
  void gate(bool friends, bool mic) override {
    calls_.push_back(fmt::format("rec {} gate friends={} mic={}", seq_, friends, mic));
  }
  const RecordingShared& shared() const override { return shared_; }
  // The exchange clears the script, so a stall is reported once and the following calls return
  // none.
  std::optional<RecordStop> stuck() override { return std::exchange(script_.stuck, std::nullopt); }
  void stop(RecordStop reason) override { calls_.push_back("rec " + seq_ + " stop " + std::string(wire_name(reason))); }

  // Public so a test can set on to false behind the session's back, which plays a recording that
  // ended by itself.
  RecordingShared shared_;

 private:
  std::string seq_;
  std::vector<std::string>& calls_;
  Script& script_;
  base::Receiver<RecordUnit> units_;
  base::Receiver<GamePiece> pieces_;
};

// One session over the fakes, on the fake clock.
struct Harness {
  // Every callback that touches the fakes captures this, so the harness has to stay where it was
  // built and outlive the session.
  Harness() {
    LiveSessionDeps deps;
    deps.clock = &time;
    deps.timers = &time;
    deps.send = [this](const FromLive& m) { sent.push_back(m); };
    deps.ice = [] { return base::Result<IceSettings>(IceSettings{}); };
    deps.make_room = [this] {
      auto r = std::make_unique<FakeRoom>(time, script, calls);
      // The session owns the room; this pointer only lets the test look in. It stays null until a
      // room is made, which is how tests prove that a start failed before that point. The threads
      // pointer works the same way.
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
      // The stats start out with the codec that was asked for. A mismatch would look like an
      // encoder that fell back by itself, and the session would re-publish the track on a later
      // tick.
      t->stats.codec = s.codec == VideoCodec::Av1 ? 1 : 0;
      LivePipeline p;
      p.threads = std::move(t);
      p.quality = s.quality;
      p.codec = s.codec;
      return p;
    };
    // A worker answers `worker_ms` after it was handed the work.
    deps.run_blocking = [this](std::function<void()> work, std::function<void()> done) {
      // The work runs right here, so its effects show at once, and only the answer is delayed. A
      // recording is therefore already in the call list as open while the session still counts it
      // as opening. worker_ms is read at hand-over, so raising it later slows only work handed
      // over after that.
      work();
      time.start(worker_ms, std::move(done));
    };
    deps.open_recording = [this](const RecordSpec& spec, std::function<void()> keyframe) -> RecordingOpenOutcome {
      // Noted before the failure check, so a refused open still leaves its "open" call and its
      // keyframe request behind.
      calls.push_back("rec " + std::to_string(spec.seq) + " open");
      keyframe_requests.push_back(std::move(keyframe));
      if (open_fails) {
        return *open_fails;
      }
      auto r = std::make_unique<FakeRecording>(spec.seq, calls, recording_script);
      recordings.push_back(r.get());
      return r;
    };
    // Every source maps to the same process, whatever the start line named, so the feed text in
    // the tests is fixed.
    deps.feed_kind = [](const SourceId&) { return FeedKind::from_tag(0, 4242); };
    deps.start_feed = [this](const FeedKind& kind, std::shared_ptr<GameAudioSink>) -> base::Result<GameAudioFeed> {
      // Counts attempts, including those that then fail. feed_ends grows only for a feed that
      // really started, so the two lists can differ in length.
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
    // Answers at once with a canned result and keeps the limit, so a test can see how much time
    // the session was still willing to spend.
    deps.wait_for_retires = [this](std::int64_t limit_ms) {
      retire_limits.push_back(limit_ms);
      return retire_answer;
    };
    session = std::make_unique<LiveSession>(std::move(deps), [this](LiveEnd e) { ends.push_back(e); });
  }

  // Feeds that were started and have since been stopped and released.
  std::size_t feeds_stopped() {
    // A feed counts as stopped when its channel reads as closed. try_recv takes an item if one is
    // queued, so calling this can swallow a tap that feed_taps would otherwise have listed.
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
  // The last stats message wins. None means no stats have been sent yet, so a test has to let a
  // tick pass before it relies on the answer.
  std::optional<bool> last_stats_game_audio() const {
    std::optional<bool> out;
    for (const auto& m : sent) {
      if (const auto* s = std::get_if<FromLiveStats>(&m)) {
        out = s->game_audio;
      }
    }
    return out;
  }

  // Bitrates in lines are in thousands: the 6000 here reaches the room as 6000000. The token is a
  // recognisable word so that tests can check it is cut from error texts.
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
    // With the default script the join takes 100 ms to connect and 50 ms to publish, so 200 ms
    // leaves 50 to spare. A failed ASSERT in this helper returns from the helper alone and does
    // not stop the test that called it.
    time.advance(200);
    ASSERT_TRUE(is_live());
  }
  // True once a live line was ever sent, and it stays true after the stream has ended.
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

  // Declared first and therefore destroyed last, so the clock is still there while the session and
  // the fakes go away.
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
  // How long a worker's answer takes. Tests raise it midway to make just the next piece of work
  // slow.
  std::int64_t worker_ms = 5;
  std::optional<RecordStop> open_fails;
  FakeRecording::Script recording_script;
  std::vector<FakeRecording*> recordings;
  std::vector<std::function<void()>> keyframe_requests;
  std::optional<bool> retire_answer;
  std::vector<std::int64_t> retire_limits;
  // The last data member, so it is destroyed first, while the clock, the scripts and the lists
  // that its callbacks write to still exist.
  std::unique_ptr<LiveSession> session;

  static ToLiveRecord record(std::uint32_t seq, bool friends_open = false, bool mic_open = false) {
    RecordSpec spec;
    spec.folder = "/tmp/recordings";
    spec.seq = seq;
    spec.friends_open = friends_open;
    spec.mic_open = mic_open;
    return ToLiveRecord{spec};
  }
  // Picks the recording's calls out of the shared list by their "rec " prefix, so room calls in
  // between do not disturb the comparison.
  std::vector<std::string> recording_calls() const {
    std::vector<std::string> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
                 [](const auto& c) { return c.rfind("rec ", 0) == 0; });
    return out;
  }
  std::vector<FromLiveRecording> recording_lines() const {
    std::vector<FromLiveRecording> out;
    for (const auto& m : sent) {
      if (const auto* r = std::get_if<FromLiveRecording>(&m)) {
        out.push_back(*r);
      }
    }
    return out;
  }
  // The record taps the pump was given: true for a tap, false for "no tap".
  std::vector<bool> record_taps() const {
    std::vector<bool> out;
    for (const auto& c : threads->pump) {
      if (const auto* t = std::get_if<SetRecordTap>(&c)) {
        out.push_back(t->tap.has_value());
      }
    }
    return out;
  }
  // What the feeds were handed for the recording: true for a tap, false for a detach.
  std::vector<bool> feed_taps() {
    // Reading drains the channels, so a second call lists only what was handed over since the
    // first. Results are grouped by feed, in the order the feeds started, not by time.
    std::vector<bool> out;
    for (auto& rx : feed_ends) {
      // Two optionals are nested here: the outer one says whether anything was queued, the inner
      // one whether it was a tap or a detach. The loop ends on an empty outer one, so a detach
      // does not stop it.
      while (auto got = rx.try_recv().item) {
        out.push_back(got->has_value());
      }
    }
    return out;
  }
};

// Gives TEST_F bodies the harness members directly. Tests with a table of cases build a fresh
// Harness per case instead, so that lists and clocks do not carry over from one case to the next.
class SessionTest : public ::testing::Test, public Harness {};

TEST(LiveSession, EndsBeforeStart) {
  struct Case {
    LiveEvent event;
    // The second field of a LiveEnd tells whether the app is gone; of the three events, only
    // AppGone sets it.
    LiveEnd end;
  };
  const Case cases[] = {
      {LiveLine{ToLiveStop{}}, {"stop", false}}, {StdinEnded{}, {"stop", false}}, {AppGone{}, {"stop", true}}};
  for (const auto& c : cases) {
    Harness h;
    // A quality line and a codec event before the start have nothing to act on and must neither
    // end the session nor produce a message.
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
  // The starting line goes out before the source is looked at, so the app hears of the attempt
  // even though the failure follows in the same call. No clock step is needed.
  EXPECT_EQ(states(), std::vector<LiveState>{LiveState::Starting});
  EXPECT_EQ(ends, (std::vector<LiveEnd>{{"failed: that is not a window or screen this helper knows", false}}));
  EXPECT_EQ(room, nullptr);
}

TEST_F(SessionTest, JoinPublishesAndGoesLive) {
  line(start_line());
  EXPECT_EQ(calls, std::vector<std::string>{"connect ws://127.0.0.1:7880"});
  time.advance(100);
  // The publish is asked for only once the connect has answered at 100 ms. 6000 from the start
  // line becomes 6000000 bits per second.
  EXPECT_EQ(calls.back(), "publish h264 6000000 60");
  time.advance(50);
  EXPECT_EQ(states(), (std::vector<LiveState>{LiveState::Starting, LiveState::Live}));
  ASSERT_EQ(threads->pump.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SetVideoSource>(threads->pump[0]));
  // A decoder can begin only at a keyframe, so one is forced when the track gets its source.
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
  // The waits add up along the join: a publish that never answers starts at 100 ms and runs into a
  // 10 s limit, so it ends at 10,100; one that is refused ends at 100 + 50 = 150. The refused
  // connect also proves that the token is cut out of the room's own error text.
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
    // Stopping one millisecond short and then taking the last one pins each limit exactly: too
    // early fails the first check, too late the second.
    fresh.time.advance(c.wait_ms - 1);
    EXPECT_TRUE(fresh.ends.empty()) << c.reason;
    fresh.time.advance(1);
    ASSERT_EQ(fresh.ends.size(), 1u) << c.reason;
    EXPECT_EQ(fresh.ends[0].reason, c.reason);
    EXPECT_EQ(fresh.states().back(), LiveState::Starting) << "no live line";
    EXPECT_EQ(fresh.calls.back(), "close");
    // The pipeline is already running while the room is being joined, so a failed join has threads
    // to join as well.
    EXPECT_EQ(fresh.threads->joins, std::vector<std::int64_t>{3000});
  }
}

TEST_F(SessionTest, LinesDuringTheJoinRunInOrderAfterLive) {
  line(start_line());
  // Both lines arrive while the connect is pending. They must be held back, since there is no
  // track yet to unpublish.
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
  // Each change reaches the encoder exactly once, even though the track is published three times
  // in all.
  EXPECT_EQ(threads->count(EncoderCommand::Tag::SetPlan), 1);
  EXPECT_EQ(threads->count(EncoderCommand::Tag::SwitchCodec), 1);
  EXPECT_TRUE(ends.empty());
}

TEST_F(SessionTest, StopDuringTheJoinCutsItShort) {
  script.connect_ms = -1;
  line(start_line());
  // Five seconds is well inside the 20 s join limit, so it is the stop that ends the stream and
  // not the timeout.
  time.advance(5000);
  line(ToLiveStop{});
  time.advance(10);
  EXPECT_EQ(ends, (std::vector<LiveEnd>{{"stop", false}}));
  EXPECT_EQ(calls.back(), "close");
  EXPECT_FALSE(is_live());
  // The abandoned join never comes back.
  time.advance(30'000);
  // The 30 s step runs past the join's own limit. Its timer must not report a second end.
  EXPECT_EQ(ends.size(), 1u);
}

TEST_F(SessionTest, AppGoneTearsDownWithinTheBudget) {
  go_live();
  // Set after going live, so the join works and only the leaving hangs. The session has to give up
  // on the answer by itself.
  script.unpublish_ms = -1;  // the room never answers
  const auto gone_at = time.monotonic_ms();
  session->post(AppGone{});
  // Small steps measure the end to within 10 ms; the 5 s bound lets the test fail instead of
  // looping for ever.
  while (ends.empty() && time.monotonic_ms() - gone_at < 5000) {
    time.advance(10);
  }
  ASSERT_EQ(ends, (std::vector<LiveEnd>{{"stop", true}}));
  EXPECT_LE(time.monotonic_ms() - gone_at, LiveSession::kAppGoneBudgetMs);
  // An ordinary end allows the threads 3000 ms; with the app gone they get 120, so that the whole
  // teardown fits the budget.
  EXPECT_EQ(threads->joins, std::vector<std::int64_t>{120});
  EXPECT_EQ(threads->inject_stops, std::vector<std::int64_t>{800}) << "the inject stop is capped by the budget";
}

TEST(LiveSessionEnd, TheDoneLineSaysWhatTheEncoderRetireWaitFound) {
  struct Case {
    std::optional<bool> answer;  // none: no hardware encoder ran
    bool app_gone;
    const char* retired;
    std::int64_t limit_ms;
  };
  const Case cases[] = {
      {std::nullopt, false, "retired=none", 3000},
      {true, false, "retired=true", 3000},
      {false, false, "retired=false", 3000},
      {true, true, "retired=true", 650},  // what the room that never answered left of the budget
  };
  for (const auto& c : cases) {
    // Created before the harness so that it is in place for everything the session logs.
    LiveLog log;
    Harness h;
    h.retire_answer = c.answer;
    h.go_live();
    if (c.app_gone) {
      h.script.unpublish_ms = -1;
      h.session->post(AppGone{});
      while (h.ends.empty()) {
        h.time.advance(10);
      }
    } else {
      h.session->post(StdinEnded{});
      h.time.advance(100);
    }
    ASSERT_EQ(h.ends.size(), 1u);
    const auto done = log.lines_with("live: done ");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find(c.retired), std::string::npos) << done[0];
    // Comparing an empty optional with false gives false, so the warning is expected for a wait
    // that failed and not for a run without a hardware encoder.
    EXPECT_EQ(log.lines_with("did not shut down in time").size(), c.answer == false ? 1u : 0u);
    EXPECT_EQ(h.retire_limits, std::vector<std::int64_t>{c.limit_ms});
  }
}

TEST_F(SessionTest, OrdinaryStopLeavesTheRoomThenJoins) {
  go_live();
  session->post(StdinEnded{});
  time.advance(100);
  EXPECT_EQ(ends, (std::vector<LiveEnd>{{"stop", false}}));
  // The track is taken down before the room is closed, so these two have to be the last calls, in
  // this order.
  EXPECT_EQ(calls[calls.size() - 2], "unpublish TR_1");
  EXPECT_EQ(calls.back(), "close");
  EXPECT_TRUE(std::holds_alternative<SetVideoSource>(threads->pump.back()));
  // The last thing the pump hears is a null source, which takes it off the track that has just
  // gone.
  EXPECT_EQ(std::get<SetVideoSource>(threads->pump.back()).source, nullptr);
  EXPECT_EQ(threads->joins, std::vector<std::int64_t>{3000});
  // An end is reported once; a later event must not add another.
  session->post(AppGone{});
  EXPECT_EQ(ends.size(), 1u);
}

TEST_F(SessionTest, PipelineEndsAndRoomLoss) {
  struct Case {
    std::function<void(Harness&)> act;
    std::string reason;
    // Whether the ending still makes room calls. After a disconnect there is no room left to
    // unpublish from or close.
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
  // The encoder and the track are both on AV1 already, so the room is left alone and viewers keep
  // the same track.
  line(ToLiveCodec{VideoCodec::Av1});
  EXPECT_EQ(calls.size(), n);
  EXPECT_EQ(threads->count(EncoderCommand::Tag::SwitchCodec), 1);

  // An encoder that does not switch: after the 2 s wait the track carries what it makes.
  threads->switches = false;
  line(ToLiveCodec{VideoCodec::H264});
  time.advance(1990);
  // The old track goes down first, and the new one waits for the encoder to report H264. Just
  // short of 2 s nothing has been published yet.
  EXPECT_EQ(calls.back(), "unpublish TR_2");
  time.advance(100);
  // The stats still say AV1, so the track is published as AV1 although H264 was asked for. A track
  // labelled with a codec the encoder does not make could not be decoded.
  EXPECT_EQ(calls.back(), "publish av1 6000000 60");
  EXPECT_TRUE(ends.empty());
}

TEST_F(SessionTest, QualityRepublishesOnlyForAHigherCap) {
  go_live();
  const auto n = calls.size();
  // 3000 is below the published 6000, so the track stays: the encoder takes the new size and frame
  // rate and the pump the new upload cap.
  line(ToLiveQuality{{720, 0, 3000}});
  time.advance(100);
  EXPECT_EQ(calls.size(), n);
  ASSERT_FALSE(threads->encoder.empty());
  EXPECT_EQ(threads->encoder.back().value, 1u) << "fps 0 reads as 1";
  EXPECT_EQ(threads->encoder.back().flag, static_cast<std::uint8_t>(stream_media::ResolutionStep::P720));
  EXPECT_TRUE(std::holds_alternative<SetUploadCap>(threads->pump.back()));
  // 7000 is above the 6000 the track was published with, so this one needs a new track.
  line(ToLiveQuality{{720, 30, 7000}});
  time.advance(100);
  EXPECT_EQ(calls.back(), "publish h264 7000000 30");
}

TEST_F(SessionTest, TheControllerLeavesAndComesBack) {
  go_live();
  line(ToLiveControl{"viewer-1"});
  // Leaving clears the controller but keeps the identity in mind. That is why viewer-2 joining
  // changes nothing while viewer-1 gets control back without a new line.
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
  // Control given, left, came back, left again, and the empty control line. That last one is
  // passed on although there was no controller at that moment.
  const std::vector<std::optional<std::string>> told{"viewer-1", std::nullopt, "viewer-1", std::nullopt, std::nullopt};
  EXPECT_EQ(threads->controllers, told) << "the inject thread hears every change";

  // Control packets go to the inject thread with their sender; other topics do not.
  room->events_.data_received({1, 2}, "control", std::string("viewer-1"));
  // A packet without a sender is still passed on; it is left to the receiving side to judge it.
  // Only the topic decides here.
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
  // The replacement contains the token itself, and the inserted text is not searched again: "<"
  // plus "<token>" plus ">" gives "<<token>>". Searching it again would never finish.
  EXPECT_EQ(redact_token("<token>", "token"), "<<token>>");
}

TEST_F(SessionTest, GameAudioAskedAtStartIsPublishedAfterTheJoinAndStoppedAfterTheRoomIsLeft) {
  auto start = start_line();
  start.game_audio = true;
  line(start);
  // The wait has to cover the join, the feed's start, the audio publish and then a stats tick,
  // because the next checks read the last stats sent.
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
  // The search starts at the unpublish, so it finds a close only if that came afterwards.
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
    // A feed that refused to start leaves nothing to release, hence 0. In the other two cases it
    // was already running when the publish went wrong.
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
    // Long enough for the audio publish limit to pass in the timeout case and for a stats tick to
    // follow.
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
  // The start cannot be recalled once it is on the worker, so switching off has to undo it when it
  // completes.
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
  // Two, because the start that was switched off early had reached the room as well and needed its
  // own unpublish.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unpublish TR_audio"), 2);
  EXPECT_EQ(feeds_stopped(), 2u);
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(ends.empty());
}

TEST_F(SessionTest, AGameAudioStartStillUnderWayAtTheEndIsAbortedAndItsFeedStopped) {
  go_live();
  // The feed itself opens at once, since the fake worker runs its work at hand-over; only the
  // session's knowledge of it is late. A session that forgot the pending start would leave that
  // feed running.
  worker_ms = 2000;  // the start's answer comes long after the stop
  line(ToLiveGameAudio{true});
  time.advance(10);
  ASSERT_EQ(feeds_started.size(), 1u);
  line(ToLiveStop{});
  const auto stopped_at = time.monotonic_ms();
  while (ends.empty() && time.monotonic_ms() - stopped_at < 20'000) {
    time.advance(10);
  }
  ASSERT_EQ(ends, (std::vector<LiveEnd>{{"stop", false}}));
  EXPECT_EQ(feeds_stopped(), 1u) << "the feed the start opened does not outlive the stream";
  // Runs the clock past the start's late answer, which must not revive anything or raise an error.
  time.advance(5000);
  EXPECT_EQ(feeds_stopped(), 1u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SessionTest, TheTeardownWaitsForGameAudioStopsUnderWayWithinItsLimits) {
  struct Case {
    const char* name;
    bool app_gone;
    std::int64_t stop_ms;  // how long the background stop takes
    std::int64_t ended_after_at_least_ms;
    std::int64_t ended_after_at_most_ms;
  };
  // The stop is under way for 10 ms when the end comes. One of 2000 ms is waited out, so the end
  // takes just under 2 s. One of 60 s is abandoned at the 3 s limit. With the app gone only the
  // budget counts.
  const Case cases[] = {
      {"ordinary end", false, 2000, 1900, 2500},
      {"a stop slower than its limit", false, 60'000, 3000, 3500},
      {"the app gone", true, 2000, 0, LiveSession::kAppGoneBudgetMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.line(h.start_line());
    h.time.advance(200);
    h.line(ToLiveGameAudio{true});
    h.time.advance(1100);
    ASSERT_EQ(h.last_stats_game_audio(), true);
    // Raised after the feed has started, so only the stop is slow.
    h.worker_ms = c.stop_ms;
    h.line(ToLiveGameAudio{false});
    h.time.advance(10);
    const auto stopped_at = h.time.monotonic_ms();
    h.session->post(c.app_gone ? LiveEvent{AppGone{}} : LiveEvent{StdinEnded{}});
    // The bound lies above the 60 s stop, so a teardown that waited for all of it would still end
    // here and then fail the upper limit.
    while (h.ends.empty() && h.time.monotonic_ms() - stopped_at < 70'000) {
      h.time.advance(10);
    }
    ASSERT_EQ(h.ends.size(), 1u);
    const auto took = h.time.monotonic_ms() - stopped_at;
    EXPECT_GE(took, c.ended_after_at_least_ms);
    EXPECT_LE(took, c.ended_after_at_most_ms);
  }
}

TEST_F(SessionTest, ARecordingIsHandedTheStreamReportedEachSecondAndStoppedWhenAsked) {
  go_live();
  line(record(7, true, false));
  time.advance(10);
  EXPECT_EQ(recording_calls(), (std::vector<std::string>{"rec 7 open", "rec 7 spawn friends=true mic=false"}));
  // One tap is put on the pump once the recording has spawned.
  EXPECT_EQ(record_taps(), std::vector<bool>{true});
  ASSERT_EQ(keyframe_requests.size(), 1u);

  line(ToLiveRecordGate{false, true});
  time.advance(1000);
  const auto lines = recording_lines();
  // One report in one second. The gate change in between does not cause a report of its own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].on);
  EXPECT_EQ(lines[0].seq, 7u);
  EXPECT_FALSE(lines[0].reason.has_value());

  line(ToLiveRecord{std::nullopt});
  time.advance(10);
  EXPECT_EQ(recording_calls(), (std::vector<std::string>{"rec 7 open", "rec 7 spawn friends=true mic=false",
                                                         "rec 7 gate friends=false mic=true", "rec 7 stop asked"}));
  EXPECT_EQ(record_taps(), (std::vector<bool>{true, false}));
  time.advance(2000);
  EXPECT_EQ(recording_lines().size(), 1u) << "a stopped recording is no longer reported";

  // A new spec stops nothing (none runs) and starts the next one.
  line(record(8));
  time.advance(10);
  EXPECT_EQ(recording_calls().back(), "rec 8 spawn friends=false mic=false");
  EXPECT_TRUE(ends.empty());
}

TEST_F(SessionTest, ASecondRecordWhileOneOpensStopsTheFirstOnceItOpens) {
  go_live();
  line(record(1));
  // Neither recording runs in the end: the second line is dropped, and it also cancels the first,
  // which is stopped as soon as it opens, without a spawn.
  line(record(2));  // ignored: the first is still opening
  time.advance(10);
  EXPECT_EQ(recording_calls(), (std::vector<std::string>{"rec 1 open", "rec 1 stop asked"}));
  EXPECT_TRUE(record_taps().empty());
  // The start state is idle again.
  line(record(3));
  time.advance(10);
  EXPECT_EQ(recording_calls().back(), "rec 3 spawn friends=false mic=false");
}

TEST_F(SessionTest, RecordingStartsThatFailAreReportedWithTheirReason) {
  struct Case {
    const char* name;
    std::optional<RecordStop> open_fails;
    std::optional<RecordStop> spawn_fails;
    std::vector<std::string> calls;
    // A failed open leaves no recording to speak for itself, so the session sends the line. After
    // a failed spawn it hands the reason to the recording's stop and sends no line itself.
    std::vector<FromLiveRecording> lines;
  };
  const Case cases[] = {
      {"the folder check",
       RecordStop::DiskFull,
       std::nullopt,
       {"rec 5 open"},
       {FromLiveRecording{false, 0, 0, 0, false, false, RecordStop::DiskFull, 5}}},
      {"the writer thread",
       std::nullopt,
       RecordStop::Write,
       {"rec 5 open", "rec 5 spawn friends=false mic=false", "rec 5 stop write"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.open_fails = c.open_fails;
    h.recording_script.spawn_fails = c.spawn_fails;
    h.go_live();
    h.line(record(5));
    h.time.advance(20);
    EXPECT_EQ(h.recording_calls(), c.calls);
    const auto lines = h.recording_lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Only these three fields are compared; the counters in the expected line are placeholders.
      EXPECT_EQ(lines[i].on, c.lines[i].on);
      EXPECT_EQ(lines[i].reason, c.lines[i].reason);
      EXPECT_EQ(lines[i].seq, c.lines[i].seq);
    }
    EXPECT_TRUE(h.record_taps().empty());
    EXPECT_TRUE(h.ends.empty());
  }
}

TEST_F(SessionTest, TheTickStopsARecordingThatEndedOrStalled) {
  struct Case {
    const char* name;
    bool ended_by_itself;
    std::optional<RecordStop> stuck;
    // A recording that is already off is not reported, just stopped. A stuck one is still on at
    // that tick, so it gets one last report before its stop.
    std::size_t lines;
    std::string stop;
  };
  const Case cases[] = {
      {"ended by itself", true, std::nullopt, 0, "rec 4 stop write"},
      {"stuck", false, RecordStop::TooSlow, 1, "rec 4 stop too_slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.go_live();
    h.line(record(4));
    h.time.advance(10);
    ASSERT_EQ(h.recordings.size(), 1u);
    if (c.ended_by_itself) {
      h.recordings[0]->shared_.on = false;
    }
    // Set once the recording is open, so the next tick is the first to see it.
    h.recording_script.stuck = c.stuck;
    h.time.advance(1000);
    EXPECT_EQ(h.recording_lines().size(), c.lines);
    EXPECT_EQ(h.recording_calls().back(), c.stop);
    EXPECT_EQ(h.record_taps(), (std::vector<bool>{true, false}));
    h.time.advance(2000);
    EXPECT_EQ(h.recording_lines().size(), c.lines) << "nothing is reported after the stop";
  }
}

TEST_F(SessionTest, TheRecordingGetsTheGameAudioWhicheverStartsFirst) {
  {
    SCOPED_TRACE("recording first");
    Harness h;
    h.go_live();
    h.line(record(1));
    h.time.advance(10);
    h.line(ToLiveGameAudio{true});
    h.time.advance(100);
    // The feed did not exist when the recording began, so the tap has to be handed over when the
    // feed starts.
    EXPECT_EQ(h.feed_taps(), std::vector<bool>{true});
    h.line(ToLiveRecord{std::nullopt});
    // No clock step: the detach is sent while the line is handled. The tap itself was drained by
    // the earlier call, so only the detach shows.
    EXPECT_EQ(h.feed_taps(), std::vector<bool>{false});
  }
  {
    SCOPED_TRACE("game audio first");
    Harness h;
    h.go_live();
    h.line(ToLiveGameAudio{true});
    h.time.advance(100);
    h.line(record(2));
    h.time.advance(10);
    EXPECT_EQ(h.feed_taps(), std::vector<bool>{true});
    EXPECT_EQ(h.recording_calls().back(), "rec 2 audio_tap");
  }
}

TEST_F(SessionTest, TheTeardownFinishesTheRecordingBeforeLeavingTheRoom) {
  go_live();
  line(record(9));
  time.advance(10);
  line(ToLiveStop{});
  time.advance(100);
  ASSERT_EQ(ends, (std::vector<LiveEnd>{{"stop", false}}));
  const auto stop = std::find(calls.begin(), calls.end(), "rec 9 stop stream_ended");
  ASSERT_NE(stop, calls.end());
  // Searching from the stop onwards proves the order. The recording has to be finished before the
  // room goes.
  EXPECT_NE(std::find(stop, calls.end(), "close"), calls.end());
}

TEST_F(SessionTest, ARecordingThatFinishesSlowlyIsLeftAfterItsLimit) {
  struct Case {
    const char* name;
    LiveEvent end;
    std::int64_t not_before_ms;
    std::int64_t by_ms;
  };
  // An ordinary stop gives the finish 3 s, checked from both sides: not ended at 2990 ms, ended by
  // 3100. With the app gone there is no lower bound, only the budget.
  const Case cases[] = {
      {"stop", LiveLine{ToLiveStop{}}, 2990, 3100},
      {"app gone", AppGone{}, 0, LiveSession::kAppGoneBudgetMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.go_live();
    h.line(record(3));
    h.time.advance(10);
    // Raised after the open, so the recording starts normally and just its finish hangs.
    h.worker_ms = 60'000;  // the finish outlasts every limit
    const auto at = h.time.monotonic_ms();
    h.session->post(c.end);
    if (c.not_before_ms > 0) {
      h.time.advance(c.not_before_ms);
      EXPECT_TRUE(h.ends.empty());
    }
    while (h.ends.empty() && h.time.monotonic_ms() - at < 10'000) {
      h.time.advance(10);
    }
    ASSERT_EQ(h.ends.size(), 1u);
    EXPECT_LE(h.time.monotonic_ms() - at, c.by_ms);
    EXPECT_EQ(h.recording_calls().back(), "rec 3 stop stream_ended");
  }
}

TEST_F(SessionTest, ARecordingThatOpensDuringTheTeardownIsStopped) {
  go_live();
  // The recording object already exists when the stop arrives, but the session hears of it 5 ms
  // later, in the middle of the teardown. It must be stopped then and not spawned.
  line(record(6));
  line(ToLiveStop{});  // the start is still on the worker
  time.advance(100);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(recording_calls(), (std::vector<std::string>{"rec 6 open", "rec 6 stop stream_ended"}));
}

TEST_F(SessionTest, ARecordLineDuringTheJoinRunsAfterLive) {
  line(start_line());
  line(record(2));
  // Ten milliseconds would be enough for a recording to open, so the empty list shows that the
  // line is being held back.
  time.advance(10);
  EXPECT_TRUE(recording_calls().empty());
  time.advance(200);
  ASSERT_TRUE(is_live());
  EXPECT_EQ(recording_calls(), (std::vector<std::string>{"rec 2 open", "rec 2 spawn friends=false mic=false"}));
}

TEST_F(SessionTest, LookRecordsGoToTheControllerOnly) {
  go_live();
  // Sent three times: without a controller, with one, and after control was taken away. Only the
  // middle one may reach the room.
  const std::vector<std::uint8_t> look(16, 0);
  session->post(LookRecord{look});
  line(ToLiveControl{"viewer"});
  session->post(LookRecord{look});
  line(ToLiveControl{std::nullopt});
  session->post(LookRecord{look});
  time.advance(10);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.rfind("data ", 0) == 0; }), 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "data control to viewer 16 bytes"), calls.end());
}

TEST(LiveWorkers, ATaskStillRunningAtTheEndIsLeftInsteadOfWaitedFor) {
  std::promise<void> release;
  // A shared future can be copied into the task, so the task does not depend on the lifetime of
  // this local.
  auto gate = release.get_future().share();
  std::atomic<bool> finished{false};
  auto stuck = std::make_unique<QThreadPool>();
  stuck->start([gate, &finished] {
    gate.wait();
    finished = true;
  });
  // The task is still blocked on the gate here, so a call that waited for it would hang the test.
  EXPECT_FALSE(shut_down_workers(std::move(stuck), 0)) << "the app is gone: not waited for";
  release.set_value();

  auto quick = std::make_unique<QThreadPool>();
  std::atomic<bool> ran{false};
  quick->start([&ran] { ran = true; });
  EXPECT_TRUE(shut_down_workers(std::move(quick), kWorkersLimitMs));
  EXPECT_TRUE(ran);
  // The abandoned task writes to a local of this test by reference, so the test must not return
  // before that write has happened.
  while (!finished) {
    std::this_thread::yield();  // the abandoned task still ends on its own
  }
}

// A thread the system refuses (no memory for its stack, the process's thread limit) fails the
// stream's start with the thread's name and the reason; it never escapes as an exception.
TEST(PipelineThreads, AThreadThatCannotStartIsTheStartsErrorText) {
  struct Case {
    const char* what;
    std::errc refused;
    // The text is the prefix followed by the system's own message for the error code, in the
    // wording used on Linux.
    std::string text;
  };
  const Case cases[] = {
      {"encode thread: ", std::errc::resource_unavailable_try_again, "encode thread: Resource temporarily unavailable"},
      {"capture events thread: ", std::errc::not_enough_memory, "capture events thread: Cannot allocate memory"},
      {"pump thread: ", std::errc::resource_unavailable_try_again, "pump thread: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    // Throws what the thread's constructor would throw, so the refusal can be tested without using
    // up memory or threads.
    const auto refused =
        start_thread(c.what, [&]() -> bool { throw std::system_error(std::make_error_code(c.refused)); });
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message, c.text);
  }
  std::atomic<bool> ran{false};
  auto started = start_thread("pump thread: ", [&] { return base::NamedThread("test-thread", [&] { ran = true; }); });
  ASSERT_TRUE(started);
  // The join has to come before the check of ran; until then the new thread may not have run yet.
  EXPECT_TRUE(std::move(started).value().join_for());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tovrin::stream
