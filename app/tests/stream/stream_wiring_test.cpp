// The stream session as start-up wires it: the default record folder from the user's Videos
// folder, and the friend-goes-live cue through the same session's voice call.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/l10n/app_localizations.h"
#include "app/start/session_wiring.h"
#include "app/stream/session.h"
#include "app/tests/stream/fake_helpers.h"
#include "app/tests/stream/log_capture.h"
#include "app/tests/voice/session_fixture.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// The lambdas capture frames, world and settings by reference, so all three must outlive the
// session built from the result. In return, a test can assign a new settings object after wiring
// and the next call to d.settings returns it, while updateSettings writes the session's own
// changes back to the same variable. Each message sent is kept as JSON in frames and reported as
// delivered. The voice call is not set here; a test that needs one adds it.
StreamSessionDeps streamDeps(std::vector<Json>& frames, std::shared_ptr<World>& world, SettingsPtr& settings) {
  StreamSessionDeps d;
  d.texts = []() -> const AppLocalizations& {
    // Static because the lambda returns a reference, which has to stay valid after the call ends.
    static const std::shared_ptr<const AppLocalizations> english = strings(AppLanguage::en);
    return *english;
  };
  d.livekitUrl = [] { return std::optional<QString>(QStringLiteral("ws://127.0.0.1:7880/rtc")); };
  d.probe = [] { return std::optional<StreamProbe>(StreamProbe{{"h264"}, {"h264"}, false}); };
  d.serverRestarted = [] { return false; };
  d.updateSettings = [&settings](SettingsPtr s) { settings = std::move(s); };
  d.send = [&frames](const ClientMsg& f) {
    frames.push_back(f.toJson().value());
    return true;
  };
  d.settings = [&settings] { return settings; };
  d.world = [&world] { return WorldPtr(world); };
  return d;
}

TEST(StreamWiring, WithTheDefaultFolderARecordingGoesToTovrinInTheVideosFolder) {
  QTemporaryDir home;
  const QString videos = home.filePath(QStringLiteral("Videos"));
  base::FakeTime time;
  testing::FakeLauncher launcher;
  // The Videos path lies inside the temporary directory, so the default folder resolves there and
  // not in the real user's home.
  IoRecordFolders folders([videos] { return videos; });
  std::vector<Json> frames;
  std::shared_ptr<World> world = World::empty()->_copy();
  world->me = User{1, QStringLiteral("ann")};
  world->streamsSupported = true;
  world->recordingSupported = true;
  RoomState room;
  room.members = {1};
  world->rooms.insert(10, room);
  // The user switched recording on; the folder stays the default one.
  SettingsPtr settings = AppSettings::defaults();
  StreamSettings st = settings->streaming;
  st.record = true;
  // The settings are replaced by a changed copy, not edited in place; record is now on and the
  // folder is still unset.
  settings = settings->copyWith({.streaming = st});
  ASSERT_EQ(settings->streaming.recordFolder, std::nullopt);

  StreamWiring wiring;
  wiring.launcher = &launcher;
  wiring.pid = 42;
  wiring.recordFolders = &folders;
  wiring.clock = &time;
  wiring.timers = &time;
  // The wiring holds plain pointers to launcher, folders and time. They are declared before
  // streams, so they are destroyed after it.
  std::unique_ptr<SessionStreams> streams = wireStreamSession(streamDeps(frames, world, settings), wiring);
  ASSERT_TRUE(streams);
  SessionStreams* session = streams.get();

  SourceInfo src;
  src.id = QStringLiteral("win-1");
  src.kind = SourceKind::window;
  src.title = QStringLiteral("Game");
  session->live().goLive(src, StreamQuality{60, 16000, std::nullopt}, StreamEncoder::auto_, true);
  // The helper starts by the time the token has been handled, which is why the launch count is
  // checked only after this call.
  session->onServer(ServerStreamToken{1, QStringLiteral("stream-1"), QStringLiteral("tok")});
  ASSERT_EQ(launcher.started.size(), 1u);
  auto helper = launcher.last();
  // The helper reports itself live first; the server's recording frame then leads to the record
  // command checked below.
  helper->push(Json{{"t", "state"}, {"d", {{"state", "live"}}}});
  session->onServer(ServerStreamRecording{1, true});
  const Json record = helper->last("record");
  ASSERT_FALSE(record.is_null()) << "the helper is told to record";
  EXPECT_EQ(record["d"]["spec"]["folder"], (videos + QStringLiteral("/Tovrin")).toStdString());
  EXPECT_EQ(record["d"]["spec"]["default_folder"], true);
  EXPECT_EQ(session->live().recordNotice(), std::nullopt);
  helper->exit(0);
}

// The launcher stays null. The record folders are unset too, but the fixture below also omits them
// and still gets a session.
TEST(StreamWiring, NoStreamSessionWithoutAHelper) {
  base::FakeTime time;
  std::vector<Json> frames;
  std::shared_ptr<World> world = World::empty()->_copy();
  SettingsPtr settings = AppSettings::defaults();
  StreamWiring wiring;
  wiring.clock = &time;
  wiring.timers = &time;
  EXPECT_FALSE(wireStreamSession(streamDeps(frames, world, settings), wiring));
}

// A friend going live in my voice channel plays the cue through my voice session.
class FriendLiveCue : public testing::SessionTest {
 protected:
  // Call this after the voice session exists, because its raw pointer is taken here. The fixture's
  // own settings variable is passed by reference, so a test can still change it afterwards.
  std::unique_ptr<SessionStreams> wired() {
    wiring_.launcher = &launcher_;
    wiring_.pid = 42;
    wiring_.clock = &time;
    wiring_.timers = &time;
    StreamSessionDeps d = streamDeps(streamFrames_, world_, settings);
    d.voice = session.get();
    world_->me = User{kMe, QStringLiteral("ann")};
    return wireStreamSession(std::move(d), wiring_);
  }
  static ServerStreamState friendLive(std::optional<qint64> channel, bool resumed = false) {
    ServerStreamState s;
    s.user = 7;
    s.live = true;
    s.channelId = channel;
    s.resumed = resumed;
    return s;
  }
  int friendLiveCues() const { return static_cast<int>(std::count(cues.begin(), cues.end(), Cue::friendLive)); }

  testing::FakeLauncher launcher_;
  StreamWiring wiring_;
  std::vector<Json> streamFrames_;
  std::shared_ptr<World> world_ = World::empty()->_copy();
};

TEST_F(FriendLiveCue, PlaysInMyChannelWhileTheSoundIsOn) {
  open();
  connected(5);
  std::unique_ptr<SessionStreams> streams = wired();
  ASSERT_TRUE(streams);
  struct Case {
    const char* what;
    ServerStreamState frame;
    bool soundOff;
    int played;
  };
  // The first case meets every condition and expects one cue; each later case changes one thing,
  // the channel (6 instead of 5), the resumed flag or the sound setting, and expects none.
  for (const Case& c : {Case{"my channel", friendLive(5), false, 1}, Case{"another channel", friendLive(6), false, 0},
                        Case{"a resumed stream", friendLive(5, true), false, 0},
                        Case{"the sound switched off", friendLive(5), true, 0}}) {
    SCOPED_TRACE(c.what);
    // Cues accumulate across cases and from connecting, so the count must start from zero.
    cues.clear();
    settings = settings->copyWith(
        {.soundsOff = c.soundOff ? std::set<SoundGroup>{SoundGroup::friendLive} : std::set<SoundGroup>{}});
    streams->onServer(c.frame);
    settle();
    EXPECT_EQ(friendLiveCues(), c.played);
  }
}

TEST(StreamWiring, TheProbeLineNamesEachCodecOnceHoweverLongTheHelpersLists) {
  testing::LogCapture log;
  Probe probe;
  probe.encoders = {VideoCodec::h264, VideoCodec::av1};
  // This makes 400,000 entries but only two distinct codecs, so the logged list must still read
  // "h264, av1".
  for (int i = 0; i < 200'000; ++i)
    probe.decoders << VideoCodec::h264 << VideoCodec::av1;
  takeProbe(nullptr, probe);
  EXPECT_TRUE(log.has(QStringLiteral("INFO main: stream probe: encoders (h264, av1), decoders (h264, av1)")));
  // Checks every captured line, and cuts the failure text to 200 characters so an overlong line
  // cannot flood the output.
  for (const QString& l : log.lines())
    EXPECT_LT(l.size(), 200) << l.left(200).toStdString();
  // An absent probe result logs the failure line instead of codec lists.
  takeProbe(nullptr, std::nullopt);
  EXPECT_TRUE(log.has(QStringLiteral("INFO main: stream probe failed: no streaming for now")));
}

}  // namespace
}  // namespace tovrin::app
