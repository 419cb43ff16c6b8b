// The stream session's routing: frames reach the asks and the controllers in their order, and a
// change of voice channel ends my stream and my watches.
#include <gtest/gtest.h>

#include "app/stream/session.h"
#include "app/tests/stream/fake_helpers.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// A session wired to fakes: what it sends lands in `frames`, and its questions about the world,
// settings, probe and call are answered from the members at the moment of asking. Tests can
// therefore change a member after construction and the session sees it.
struct Fixture {
  base::FakeTime time;
  testing::FakeLauncher launcher;
  std::vector<Json> frames;
  // A copy of its own, because the constructor and the tests write into it and the shared empty
  // world must stay empty.
  std::shared_ptr<World> world = World::empty()->_copy();
  SettingsPtr settings = AppSettings::defaults();
  std::optional<qint64> channel = 10;
  int joined = 0;
  std::optional<StreamProbe> probe = StreamProbe{{"h264"}, {"h264"}, false};
  std::unique_ptr<StreamSession> session;

  Fixture() {
    world->me = User{1, QStringLiteral("ann")};
    world->streamsSupported = true;
    StreamSessionDeps d;
    d.livekitUrl = [] { return std::optional<QString>(QStringLiteral("ws://x/rtc")); };
    d.voiceJoined = [this] { ++joined; };
    d.probe = [this] { return probe; };
    d.serverRestarted = [] { return false; };
    d.updateSettings = [this](SettingsPtr s) { settings = std::move(s); };
    d.send = [this](const ClientMsg& f) {
      frames.push_back(f.toJson().value());
      return true;
    };
    d.settings = [this] { return settings; };
    d.world = [this] { return WorldPtr(world); };
    StreamSessionExtras x;
    x.launcher = &launcher;
    x.pid = 42;
    // The co_return is never reached, but it makes the lambda a coroutine: the throw is then kept
    // in the task and surfaces at the co_await, not in the call itself.
    x.opener = [](qint64, std::function<void(const FromWatch&)>, std::function<void()>) -> QCoro::Task<WatchViewPtr> {
      throw std::runtime_error("no viewer here");
      co_return WatchViewPtr();
    };
    x.call.channel = [this] { return channel; };
    x.call.inVoice = [this] { return channel.has_value(); };
    // One fake clock serves both roles, so time read and timers fired move together.
    x.clock = &time;
    x.timers = &time;
    session = std::make_unique<StreamSession>(std::move(d), std::move(x));
    // User 2 streams in channel 10, where the fixture's own user sits, which gives the tests a
    // stream to watch.
    LiveStreamInfo s;
    s.channelId = 10;
    world->streams.insert(2, s);
  }
  // This body runs before the members are destroyed, so the helpers have exited by the time the
  // session goes.
  ~Fixture() {
    for (auto& p : launcher.started)
      p->exit(0);
  }
  int count(const char* tag) const {
    return static_cast<int>(
        std::count_if(frames.begin(), frames.end(), [tag](const Json& j) { return j["t"] == tag; }));
  }
};

TEST(StreamSession, TokensAndRefusalsGoToTheAskInFlight) {
  Fixture f;
  SourceInfo src;
  src.id = QStringLiteral("w");
  src.title = QStringLiteral("Game");
  f.session->live().goLive(src, StreamQuality{60, 8000, std::nullopt}, StreamEncoder::auto_, true);
  // The start is still unanswered, so this watch waits in the queue behind it.
  f.session->watch().watch(2);
  EXPECT_EQ(f.count("stream_start"), 1);
  EXPECT_EQ(f.count("stream_watch"), 0);  // one ask at a time
  // An error the start does not know is not its refusal.
  f.session->onServer(ServerError{QStringLiteral("not_live"), QStringLiteral("x")});
  EXPECT_EQ(f.session->live().phase(), LivePhase::starting);
  // A token for another streamer is not the answer.
  f.session->onServer(ServerStreamToken{2, "r", "t"});
  EXPECT_TRUE(f.launcher.started.empty());
  // The own id matches the start in flight. This one token both launches the live helper and frees
  // the place, which sends the queued stream_watch.
  f.session->onServer(ServerStreamToken{1, "r", "t"});
  ASSERT_EQ(f.launcher.started.size(), 1u);
  EXPECT_EQ(f.count("stream_watch"), 1);
  // Now the watch is the ask in flight, so this refusal goes to it: the watch is dropped and
  // leaves a notice.
  f.session->onServer(ServerError{QStringLiteral("peer_not_in_channel"), QStringLiteral("x")});
  EXPECT_TRUE(f.session->watch().watching().isEmpty());
  EXPECT_TRUE(f.session->watch().notice());
}

TEST(StreamSession, MovingChannelEndsMyStreamAndWatchesJoiningRetriesTheProbe) {
  Fixture f;
  // The session compares the channel with the one it last saw, so it has to see "none" first for
  // the return to 10 to count as joining.
  f.channel.reset();
  f.session->callChanged();
  f.channel = 10;
  f.session->callChanged();
  EXPECT_EQ(f.joined, 1);
  f.session->watch().watch(2);
  EXPECT_EQ(f.session->watch().watching().size(), 1);
  f.channel = 11;
  f.session->callChanged();
  EXPECT_TRUE(f.session->watch().watching().isEmpty());
  // Going from 10 straight to 11 ends the watch but is no joining, so the probe is not asked for
  // again.
  EXPECT_EQ(f.joined, 1);
}

TEST(StreamSession, SwitchingRecordingOnTellsTheLiveViewsAtOnce) {
  Fixture f;
  int changes = 0;
  QObject::connect(&f.session->live(), &LiveController::changed, [&changes] { ++changes; });
  StreamSettings st = f.settings->streaming;
  // Recording is put to off first and the counter cleared after it, so that the one change counted
  // below is the switch to on, whatever the defaults are.
  st.record = false;
  f.session->updateSettings(st);
  changes = 0;
  st.record = true;
  f.session->updateSettings(st);
  EXPECT_EQ(changes, 1) << "the strip learns of the switch at once";
  f.session->updateSettings(st);
  EXPECT_EQ(changes, 1) << "nothing changed, nothing told";
}

// What the probe found about the graphics card reaches the live controller, which the quality
// menus ask: none before the probe answered, else the probe's own flags.
TEST(StreamSession, TheProbesGraphicsCardFlagsReachTheLiveController) {
  const struct {
    const char* what;
    std::optional<StreamProbe> probe;
    std::optional<bool> encoder, decoder;
  } cases[] = {
      {"no answer yet", std::nullopt, std::nullopt, std::nullopt},
      {"processor only", StreamProbe{{"h264"}, {"h264"}, true, false, false}, false, false},
      {"a hardware encoder", StreamProbe{{"h264"}, {"h264"}, true, true, false}, true, false},
      {"hardware decoding", StreamProbe{{"h264"}, {"h264"}, false, true, true}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Set after the session was built: the flags are read from the probe when asked, not stored at
    // construction.
    f.probe = c.probe;
    EXPECT_EQ(f.session->live().hardwareEncoder(), c.encoder);
    EXPECT_EQ(f.session->live().hardwareDecoder(), c.decoder);
  }
}

TEST(StreamSession, SettingsAreStoredEvenAfterClose) {
  Fixture f;
  bool closed = false;
  // Runs close() as a task that starts at once; with no stream or watch open it finishes without
  // waiting, so `closed` is already set on return.
  [](StreamSession* s, bool* done) -> QCoro::Task<void> {
    co_await s->close();
    *done = true;
  }(f.session.get(), &closed);
  EXPECT_TRUE(closed);
  StreamSettings st = f.settings->streaming;
  st.watchVolume = 0.5;
  // A closed session still has to pass the settings on to its owner, or a late change of volume
  // would be lost.
  f.session->updateSettings(st);
  EXPECT_EQ(f.settings->streaming.watchVolume, 0.5);
}

}  // namespace
}  // namespace tovrin::app
