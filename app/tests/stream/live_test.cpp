// The live controller over a fake launcher on the fake clock: going live, every way a stream
// ends, the silence watchdog, resuming after a server restart, the codec and the rate.
#include <gtest/gtest.h>

#include "app/copy/lines.h"
#include "app/tests/stream/live_fixture.h"
#include "app/tests/stream/log_capture.h"

namespace tovrin::app {
namespace {

using testing::FakeProcess;
using testing::LiveFixture;

// The reason goes into the payload only when given: stateLine("live") yields
// {"t":"state","d":{"state":"live"}}, and stateLine("ended","lost") adds "reason":"lost" beside
// the state.
Json stateLine(const char* state, std::optional<const char*> reason = std::nullopt) {
  Json d{{"state", state}};
  if (reason)
    d["reason"] = *reason;
  return Json{{"t", "state"}, {"d", d}};
}

TEST(LiveController, GoLiveAsksStartsTheHelperAndGoesLive) {
  LiveFixture f;
  ASSERT_TRUE(f.live->available());
  f.goLive();
  EXPECT_EQ(f.live->phase(), LivePhase::starting);
  // The whole payload is compared, so a stray key fails too: a first start carries no "resume",
  // which the restart test below expects.
  EXPECT_EQ(f.lastFrame("stream_start")["d"], (Json{{"title", "Game"}, {"fps", 60}}));
  EXPECT_EQ(f.settings->streaming.lastSourceTitle, QStringLiteral("Game"));
  EXPECT_EQ(f.settings->streaming.lastSourceExe, QStringLiteral("game"));
  // The ask is settled before the controller sees the token. The 1 is the own user's id, under
  // which the start was asked.
  ASSERT_TRUE(f.asks.answered(1));
  f.live->onToken(f.token());
  auto p = f.launcher.last();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->args, (QStringList{"live", "--app-pid", "42"}));
  const Json start = p->last("start");
  EXPECT_EQ(start["d"]["url"], "ws://127.0.0.1:7880/rtc");
  EXPECT_EQ(start["d"]["token"], "tok");
  EXPECT_EQ(start["d"]["source"], "win-1");
  EXPECT_EQ(start["d"]["codec"], "h264");
  EXPECT_EQ(start["d"]["encoder"], "auto");
  EXPECT_EQ(start["d"]["quality"], (Json{{"fps", 60}, {"max_kbps", 16000}}));
  p->push(stateLine("live"));
  EXPECT_EQ(f.live->phase(), LivePhase::live);
  // A token that is not awaited is ignored.
  f.live->onToken(f.token());
  // Still one helper: the second token came when the stream was already live, so it launched
  // nothing.
  EXPECT_EQ(f.launcher.started.size(), 1u);
}

// Every end of a stream shows at most one notice; which one, and what reaches the server and
// the helper, depends on the way it ended.
TEST(LiveController, EndPaths) {
  // One row per way to end. `run` gets a fresh fixture and must bring the controller all the way
  // back to idle, since the loop checks that first; an empty `notice` means that no notice may be
  // shown.
  struct Case {
    const char* name;
    std::function<void(LiveFixture&)> run;
    std::optional<UserLine> notice;
    int streamStops;  // stream_stop frames sent
    bool helperStopped;
  };
  const std::vector<Case> cases = {
      {"refused already_live",
       [](LiveFixture& f) {
         f.goLive();
         // An ASSERT inside the lambda leaves only the lambda, so the loop's checks for this row
         // still run after a failure here.
         ASSERT_EQ(f.asks.refused(QStringLiteral("already_live")), std::optional<std::int64_t>(1));
         f.live->onRefused(QStringLiteral("already_live"));
       },
       liveAlreadyLine(), 0, false},
      {"refused empty_title",
       [](LiveFixture& f) {
         f.goLive();
         f.asks.refused(QStringLiteral("empty_title"));
         f.live->onRefused(QStringLiteral("empty_title"));
       },
       liveNeedTitleLine(), 0, false},
      {"refused wrong_backend",
       [](LiveFixture& f) {
         f.goLive();
         f.asks.refused(QStringLiteral("wrong_backend"));
         f.live->onRefused(QStringLiteral("wrong_backend"));
       },
       noticeStreamUnavailableLine(), 0, false},
      {"no answer in 10 s", [](LiveFixture& f) { f.goLive(), f.time.advance(StreamAsks::kAskTimeoutMs); },
       noticeNoAnswerLine(), 1, false},
      {"token without a room address",
       [](LiveFixture& f) {
         // The address has to be gone before the token arrives. No helper runs in this row, yet
         // the server is still sent one stream_stop.
         f.url.reset();
         f.toHelper();
       },
       noticeStreamUnavailableLine(), 1, false},
      {"helper does not start",
       [](LiveFixture& f) {
         // Set before toHelper(), because the launch happens within that call.
         f.launcher.fail = true;
         f.toHelper();
       },
       liveNoStartLine(), 1, false},
      {"helper ended failed", [](LiveFixture& f) { f.toLive()->push(stateLine("ended", "failed")); }, liveNoStartLine(),
       1, false},
      {"helper ended lost", [](LiveFixture& f) { f.toLive()->push(stateLine("ended", "lost")); }, liveGoneLine(), 1,
       false},
      {"helper ended stop", [](LiveFixture& f) { f.toLive()->push(stateLine("ended", "stop")); }, std::nullopt, 1,
       false},
      {"helper exits", [](LiveFixture& f) { f.toLive()->exit(1); }, liveGoneLine(), 1, false},
      {"45 s of silence", [](LiveFixture& f) { f.toLive(), f.time.advance(LiveController::kSilenceMs); },
       liveHungLine(), 1, true},
      {"stop, helper ends",
       [](LiveFixture& f) {
         // The phase stays at ending after the stop until the helper itself reports that it ended;
         // only that line brings it to idle here.
         auto p = f.toLive();
         f.live->stop();
         EXPECT_EQ(f.live->phase(), LivePhase::ending);
         p->push(stateLine("ended", "stop"));
       },
       std::nullopt, 1, true},
      {"stop, helper never ends",
       [](LiveFixture& f) {
         // The helper says nothing after the stop, so the kEndingMs timer alone must bring the
         // phase to idle, and the loop then checks that the silent helper was closed.
         f.toLive();
         f.live->stop();
         f.time.advance(LiveController::kEndingMs);
       },
       std::nullopt, 1, true},
      {"voice left",
       [](LiveFixture& f) {
         // Unlike the user's own stop, leaving voice sends no stream_stop (0 against 1), but the
         // helper is still told to stop.
         auto p = f.toLive();
         f.live->voiceEnded();
         p->exit(0);
       },
       std::nullopt, 0, true},
      {"server ends my stream",
       [](LiveFixture& f) {
         auto p = f.toLive();
         // The 1 is the own user's id and the first false says the stream is no longer live. As
         // the news comes from the server, no stream_stop goes back to it.
         f.server(ServerStreamState{1, false, std::nullopt, false, std::nullopt});
         p->exit(0);
       },
       std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    LiveFixture f;
    c.run(f);
    EXPECT_EQ(f.live->phase(), LivePhase::idle) << c.name;
    EXPECT_EQ(f.live->notice(), c.notice) << c.name;
    EXPECT_EQ(f.count("stream_stop"), c.streamStops) << c.name;
    auto p = f.launcher.last();
    // In rows that never launched a helper `p` is null, which counts as not stopped; hence false
    // for the refusals.
    EXPECT_EQ(p && p->tags().contains("stop"), c.helperStopped) << c.name;
    // Whatever the end, no helper is left running.
    if (p) {
      EXPECT_TRUE(p->closed || p->exited()) << c.name;
    }
  }
}

TEST(LiveController, AnyLineRearmsTheSilenceWatchdogAndErrorsOnlySetTheNotice) {
  LiveFixture f;
  auto p = f.toLive();
  // Two steps of 40 s with one line between them: 80 s pass in all, more than the 45 s limit, but
  // no single silence is longer than 40 s. Without the rearm the stream would have ended 5 s into
  // the second step.
  f.time.advance(40000);
  p->push(Json{{"t", "stats"},
               {"d",
                {{"codec", "h264"},
                 {"width", 1920},
                 {"height", 1080},
                 {"fps", 59.6},
                 {"kbps", 8000},
                 {"target_kbps", 9000},
                 {"keyframes", 1},
                 {"game_audio", true}}}});
  f.time.advance(40000);
  EXPECT_EQ(f.live->phase(), LivePhase::live);
  ASSERT_TRUE(f.live->stats());
  EXPECT_EQ(f.live->stats()->height, 1080);
  // The notice is chosen from the helper's message text, and an error line by itself does not end
  // the stream.
  p->push(Json{{"t", "error"}, {"d", {{"message", "Game audio did not start: no device"}}}});
  EXPECT_EQ(f.live->notice(), liveGameAudioLine());
  EXPECT_EQ(f.live->phase(), LivePhase::live);

  // A helper that writes a megabyte of text with line ends and direction marks gets one bounded
  // line in the log, nothing turned or split; the stream goes on.
  testing::LogCapture log;
  p->push(Json{{"t", "error"}, {"d", {{"message", "evil\n\u202e" + std::string(1'000'000, 'x')}}}});
  EXPECT_EQ(f.live->phase(), LivePhase::live);
  QString logged;
  // Lines read "LEVEL logger: message", so the prefix picks the controller's own warnings; with
  // several matches the last one wins.
  for (const QString& l : log.lines()) {
    if (l.startsWith(QStringLiteral("WARNING stream.live: helper error: ")))
      logged = l;
  }
  ASSERT_FALSE(logged.isEmpty()) << "the error is logged";
  // The bound covers the prefix as well as the escaped text, against a message of over 1,000,000
  // characters.
  EXPECT_LT(logged.size(), 1000);
  // The line end and the direction mark must appear as visible escapes, in their place before the
  // run of x, and not just be dropped.
  EXPECT_TRUE(logged.contains(QStringLiteral("evil\\u{000a}\\u{202e}xxx")));
  EXPECT_FALSE(logged.contains(QChar(0x202e)));
  EXPECT_FALSE(logged.contains(QLatin1Char('\n')));
  // The error lines count as signs of life too, and the clock has not moved since the last one, so
  // it takes a full kSilenceMs from here to end the stream. The hung notice then replaces the game
  // audio one.
  f.time.advance(LiveController::kSilenceMs);
  EXPECT_EQ(f.live->phase(), LivePhase::idle);
  EXPECT_EQ(f.live->notice(), liveHungLine());
}

TEST(LiveController, StopWhileTheAskIsQueuedOrInFlight) {
  {
    // Queued behind another ask: nothing reaches the server.
    LiveFixture f;
    // The watch of streamer 5 takes the single place in flight, so the start asked next has to
    // wait and can be withdrawn without a frame.
    f.asks.ask(5, ClientStreamWatch{5, false, {}});
    f.goLive();
    f.live->stop();
    EXPECT_EQ(f.count("stream_start"), 0);
    EXPECT_EQ(f.count("stream_stop"), 0);
    EXPECT_EQ(f.live->phase(), LivePhase::idle);
  }
  {
    // In flight: `stream_stop` only once the ask is answered, and that token starts no helper.
    LiveFixture f;
    f.goLive();
    f.live->stop();
    EXPECT_EQ(f.count("stream_stop"), 0);
    // False tells the caller that nobody wants this answer any more. The same call sends the held
    // back stream_stop, as the count goes from 0 to 1 across it.
    EXPECT_FALSE(f.asks.answered(1));
    EXPECT_EQ(f.count("stream_stop"), 1);
    f.live->onToken(f.token());
    EXPECT_TRUE(f.launcher.started.empty());
  }
}

// The launch is a coroutine that can still be waiting when the user stops. The controller goes
// idle without waiting for it, so whatever the launch delivers later must be stopped on arrival.
TEST(LiveController, StopWhileTheHelperStartsStopsTheNewHelper) {
  LiveFixture f;
  tovrin::testing::Gate gate;
  // The closed gate holds the launch, so toHelper() returns with no helper yet delivered to the
  // controller.
  f.launcher.gate = &gate;
  f.toHelper();
  f.live->stop();
  EXPECT_EQ(f.live->phase(), LivePhase::idle);
  EXPECT_EQ(f.count("stream_stop"), 1);
  gate.open();
  auto p = f.launcher.last();
  ASSERT_TRUE(p);
  // The exact list shows that the late helper got "stop" and was never sent "start", so it never
  // received a token.
  EXPECT_EQ(p->tags(), QStringList{"stop"});
  EXPECT_TRUE(p->closed);
  EXPECT_EQ(f.live->phase(), LivePhase::idle);
}

// The greeting a client gets on connecting, for user 1. The tests pass an empty list, meaning that
// the server knows of no stream, mine included.
ServerReady readyWith(std::optional<QList<LiveStream>> streams) {
  ServerReady r;
  r.me = User{1, QStringLiteral("ann")};
  r.streams = std::move(streams);
  return r;
}

TEST(LiveController, ResumeAfterAServerRestart) {
  LiveFixture f;
  auto p = f.toLive();
  // Taken before the restart and compared at the end: an equal count proves that the helper was
  // left alone.
  const int before = p->sent.size();
  // Must be set before the greeting is delivered, as it decides what a missing stream means: with
  // it the stream is held, without it the stream ends, as ReadyWithoutMyStreamAndNoRestartEndsIt
  // shows.
  f.restarted = true;
  f.asks.reconnected();
  f.server(readyWith(QList<LiveStream>{}));
  EXPECT_TRUE(f.live->resuming());
  EXPECT_EQ(f.live->phase(), LivePhase::live);
  // The start is asked again only once the call has its token; "resume" then marks it as a stream
  // that goes on. The next stream token ends the resuming state without a new launch.
  f.live->onCallToken();
  EXPECT_EQ(f.lastFrame("stream_start")["d"], (Json{{"title", "Game"}, {"fps", 60}, {"resume", true}}));
  ASSERT_TRUE(f.asks.answered(1));
  f.live->onToken(f.token());
  EXPECT_FALSE(f.live->resuming());
  EXPECT_EQ(p->sent.size(), before);  // the helper never stopped: nothing was sent to it
  EXPECT_EQ(f.launcher.started.size(), 1u);
}

TEST(LiveController, ResumeWithoutTheCallStopsTheHelperAfterThirtySeconds) {
  LiveFixture f;
  auto p = f.toLive();
  f.restarted = true;
  f.server(readyWith(QList<LiveStream>{}));
  // One millisecond short of the limit the helper must still run; the next step lands exactly on
  // it.
  f.time.advance(LiveController::kResumeMs - 1);
  EXPECT_FALSE(p->tags().contains("stop"));
  f.time.advance(1);
  EXPECT_TRUE(p->tags().contains("stop"));
  p->push(stateLine("ended", "stop"));
  EXPECT_EQ(f.live->phase(), LivePhase::idle);
  EXPECT_EQ(f.live->notice(), restartLostLine());
  // The restarted server never had this stream confirmed, so there is nothing to stop there.
  EXPECT_EQ(f.count("stream_stop"), 0);
}

TEST(LiveController, ReadyWithoutMyStreamAndNoRestartEndsIt) {
  LiveFixture f;
  auto p = f.toLive();
  f.server(readyWith(QList<LiveStream>{}));
  // Ending and not idle, because the fake helper has not reported its end yet.
  EXPECT_EQ(f.live->phase(), LivePhase::ending);
  EXPECT_TRUE(p->tags().contains("stop"));
}

// The graphics card is offered from what the probe found, not from the codecs it can encode
// (H.264 is always listed, on the CPU at worst).
TEST(LiveController, TheHardwareEncoderIsWhatTheProbeFound) {
  for (const bool hardware : {false, true}) {
    LiveFixture f;
    // The codec lists and the x264 flag are the same in both rounds, so the answer can only come
    // from the last flag.
    f.probe = Probe{{VideoCodec::h264}, {VideoCodec::h264}, true, hardware};
    EXPECT_EQ(f.live->hardwareEncoder(), std::optional<bool>(hardware));
  }
}

TEST(LiveController, CodecFollowsWhatTheWatchersDecode) {
  LiveFixture f;
  // The own machine handles both codecs, so any fall back to H.264 below comes from a watcher or
  // from the encoder setting.
  f.probe = Probe{{VideoCodec::h264, VideoCodec::av1}, {VideoCodec::h264, VideoCodec::av1}, true};
  auto p = f.toLive();
  EXPECT_EQ(p->last("start")["d"]["codec"], "av1");
  // Viewer 2 decodes H.264 only, so the running helper is told to switch. When that viewer leaves,
  // nobody holds the stream back and it returns to AV1.
  f.server(ServerStreamWatch{2, {VideoCodec::h264}});
  EXPECT_EQ(p->tags().count("codec"), 1);
  EXPECT_EQ(p->last("codec")["d"]["codec"], "h264");
  f.server(ServerStreamWatch{2, {VideoCodec::h264}});  // no change, no line
  EXPECT_EQ(p->tags().count("codec"), 1);
  f.server(ServerStreamLeave{2});
  EXPECT_EQ(p->last("codec")["d"]["codec"], "av1");
  // A viewer the server lists who never told its decoders keeps the stream on H.264.
  f.listMyStream({3});
  f.server(ServerStreamViewers{1, {3}});
  EXPECT_EQ(p->last("codec")["d"]["codec"], "h264");

  // With the x264 encoder the stream is H.264 from the start.
  LiveFixture g;
  // The same probe as above, so the encoder setting alone makes the difference: AV1 there, H.264
  // here.
  g.probe = f.probe;
  EXPECT_EQ(g.toLive(StreamEncoder::x264)->last("start")["d"]["codec"], "h264");
}

TEST(LiveController, RateIsToldOnlyWhenItChangesWhileLive) {
  LiveFixture f;
  // Stops short of live on purpose, so that the first stats line arrives while the controller is
  // still starting.
  auto p = f.toHelper();
  // Only "target_fps" varies; the other values are there to make a complete stats line.
  auto stats = [&](qint64 target) {
    p->push(Json{{"t", "stats"},
                 {"d",
                  {{"codec", "h264"},
                   {"width", 1280},
                   {"height", 720},
                   {"fps", 30.0},
                   {"kbps", 1},
                   {"target_kbps", 1},
                   {"keyframes", 0},
                   {"game_audio", false},
                   {"target_fps", target}}}});
  };
  stats(30);  // still starting
  EXPECT_EQ(f.count("stream_rate"), 0);
  p->push(stateLine("live"));
  // The start frame already gave 60, so repeating it would tell the server nothing. The 30 sent
  // while starting was not remembered as told either, since the next 30 does go out.
  stats(60);  // equals what the server was told
  EXPECT_EQ(f.count("stream_rate"), 0);
  stats(30);
  EXPECT_EQ(f.count("stream_rate"), 1);
  EXPECT_EQ(f.lastFrame("stream_rate")["d"]["fps"], 30);
  // With the support flag off, 24 differs from the 30 last told and would be due, yet the count
  // stays at 1.
  f.world->streamRateSupported = false;
  stats(24);
  EXPECT_EQ(f.count("stream_rate"), 1);
}

TEST(LiveController, HeadsetCapsTheToldRateAtThirty) {
  // The flag stands for the headset. The same goLive() on a default fixture tells 60, as the first
  // test shows.
  LiveFixture f(true);
  f.goLive();
  EXPECT_EQ(f.lastFrame("stream_start")["d"]["fps"], 30);
}

TEST(LiveController, SourcesComeFromAOneShotRun) {
  LiveFixture f;
  // One answer for each call of sources(): a proper list, then valid JSON whose "sources" is a
  // number and not a list.
  f.launcher.onceAnswers = {
      QStringLiteral("{\"sources\":[{\"id\":\"w1\",\"kind\":\"window\",\"title\":\"Game\",\"width\":800,\"height\":600,"
                     "\"detected\":true}]}"),
      QStringLiteral("{\"sources\":7}")};
  QList<SourceInfo> got;
  // Starts with one entry, so that an empty list at the end proves the result was really written
  // and not just left untouched.
  QList<SourceInfo> bad{SourceInfo{}};
  // Pointers come in as parameters, not captures: a coroutine keeps its parameters, while the
  // closure is gone after this statement. The task starts at once and the fake answers without
  // waiting, so the result is there on the next lines.
  [](LiveController* l, QList<SourceInfo>* out) -> QCoro::Task<void> { *out = co_await l->sources(); }(f.live.get(),
                                                                                                       &got);
  [](LiveController* l, QList<SourceInfo>* out) -> QCoro::Task<void> { *out = co_await l->sources(); }(f.live.get(),
                                                                                                       &bad);
  ASSERT_EQ(got.size(), 1);
  EXPECT_TRUE(got[0].detected);
  EXPECT_TRUE(bad.isEmpty());
  EXPECT_EQ(f.launcher.onceRuns[0], (QStringList{"sources", "--app-pid", "42"}));
}

}  // namespace
}  // namespace tovrin::app
