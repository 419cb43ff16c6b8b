/*
 * Drives a voice session through a fixture whose clock, transport, microphone chain, device lister
 * and cue player are under the test's control. A test usually puts settings or kit parts in place,
 * opens the session, brings it into a channel, then advances time or feeds an event and looks at
 * the settings, transport calls and notices that result. What the session reads at its start must
 * be set before open(). Asynchronous calls such as leave() or a device choice are followed by
 * settle() before their results are read. The last test leaves the fixture and checks the session
 * factory alone.
 */
#include "app/voice/voice_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/tests/voice/health_fake_io.h"
#include "app/tests/voice/session_fixture.h"
#include "app/voice/voice_session_factory.h"

namespace tovrin::app {
namespace {

using testing::SessionTest;

TEST_F(SessionTest, RejoinOfferFollowsTheLastCallRecord) {
  struct Case {
    const char* what;
    std::int64_t ageMs;
    const char* server;
    std::int64_t user;
    bool offered;
  };
  // The record's time is now minus ageMs, so -1 dates it one millisecond ahead. An age of 600000
  // ms still counts at opening and 600001 does not; server and user must both match.
  const Case cases[] = {
      {"just now", 0, "http://srv", kMe, true},
      {"at the limit", 600000, "http://srv", kMe, true},
      {"a millisecond too old", 600001, "http://srv", kMe, false},
      {"dated in the future", -1, "http://srv", kMe, false},
      {"another server", 1000, "http://other", kMe, false},
      {"another user", 1000, "http://srv", 7, false},
  };
  for (const auto& c : cases) {
    // Settings are replaced as a whole before open(), so each row's session starts from its own
    // record.
    settings =
        settings->copyWith({.lastCall = LastCall{QString::fromLatin1(c.server), 9, time.now_ms() - c.ageMs, c.user}});
    open();
    ready();
    EXPECT_EQ(session->rejoinOffer().has_value(), c.offered) << c.what;
    close();
  }
}

TEST_F(SessionTest, RejoinOfferEndsAtItsTimeAndHidesDuringACall) {
  settings = settings->copyWith({.lastCall = LastCall{"http://srv", 9, time.now_ms() - 1000, kMe}});
  open();
  ready();
  ASSERT_EQ(session->rejoinOffer(), 9);
  // The record is 1000 ms old at the start, so this brings it to 599999 ms and the offer stands.
  // The next millisecond makes 600000 and the running session drops it, with no event needed but
  // the clock.
  advance(598999);
  EXPECT_EQ(session->rejoinOffer(), 9);
  advance(1);
  EXPECT_FALSE(session->rejoinOffer());
}

TEST_F(SessionTest, LastCallIsRewrittenAtMostOnceAMinute) {
  open();
  ready();
  connected(5);
  ASSERT_TRUE(settings->lastCall);
  EXPECT_EQ(settings->lastCall->channel, 5);
  EXPECT_EQ(settings->lastCall->user, kMe);
  const auto firstAt = settings->lastCall->at;
  // Ticks are 5 s apart, so the eleventh falls at 55 s and must not write. The twelfth, at 60 s,
  // does, which makes the stored time lag a live call by up to a minute.
  advance(55000);  // eleven session ticks
  EXPECT_EQ(settings->lastCall->at, firstAt);
  advance(5000);
  EXPECT_EQ(settings->lastCall->at, firstAt + 60000);
  // A channel change rewrites it at once.
  connected(6);
  EXPECT_EQ(settings->lastCall->channel, 6);
  // Leaving clears it.
  auto leaving = session->leave();
  settle();
  EXPECT_FALSE(settings->lastCall);
}

// Unlike leave(), which clears the record, close() keeps it, so the next session can offer to
// rejoin a call that was cut short by closing.
TEST_F(SessionTest, CloseDuringACallLeavesTheLastCallForTheNextSession) {
  open();
  ready();
  connected(5);
  close();
  ASSERT_TRUE(settings->lastCall);
  EXPECT_EQ(settings->lastCall->channel, 5);
}

TEST_F(SessionTest, JoiningTheCurrentChannelChangesNothing) {
  settings = settings->copyWith({.lastCall = LastCall{"http://srv", 9, time.now_ms(), kMe}});
  open();
  ready();
  connected(5);
  // Counts frames of every kind, so the check below also rules out a leave or any other message,
  // not just a second join.
  const auto joins = frames.size();
  session->join(5);
  settle();
  EXPECT_EQ(frames.size(), joins);
}

TEST_F(SessionTest, VolumesAreCleanedBeforeTheyAreStored) {
  open();
  // A user's volume is held to 0 through 2, and NaN becomes 1.0. The transport is given the
  // cleaned value, never the raw one: 3.0 goes out as "volume 3 2", where the first 3 is the user.
  const std::pair<double, double> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 1.0}, {3.0, 2.0}, {-1.0, 0.0}, {0.7, 0.7}};
  for (const auto& [given, stored] : cases) {
    session->setVolume(3, given);
    EXPECT_EQ(session->volumeOf(3), stored) << given;
    EXPECT_EQ(transport->calls.last(), QStringLiteral("volume 3 %1").arg(stored));
  }
  // The sounds volume has a lower ceiling than a user's: 1.5 is cut to 1.0. The cue player must
  // end up with the same value as the settings.
  session->setSoundsVolume(1.5);
  EXPECT_EQ(settings->soundsVolume, 1.0);
  session->setSoundsVolume(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(settings->soundsVolume, 1.0);
  EXPECT_EQ(cuePlayer->volume_, 1.0);
}

TEST_F(SessionTest, VoiceProcessingEqualToTheStoredOneDoesNothing) {
  open();
  const int before = notified;
  session->setVoiceProcessing(settings->voice);
  // An equal value must neither notify nor save; the single flipped field below then reaches the
  // transport as exactly one "echo" call.
  EXPECT_EQ(notified, before);
  EXPECT_EQ(saves, 0);
  auto changed = settings->voice;
  changed.echoCancel = !changed.echoCancel;
  session->setVoiceProcessing(changed);
  settle();
  EXPECT_EQ(settings->voice, changed);
  EXPECT_EQ(transport->count("echo"), 1);
}

TEST_F(SessionTest, VoiceFieldsStoredByAnotherWriterReachWhatUsesThem) {
  open();
  const int notifiedBefore = notified;
  replaceSettings(settings->with(&AppSettings::levelVoices, !settings->levelVoices));
  EXPECT_EQ(transport->count("levelling off"), 1);
  replaceSettings(settings->with(&AppSettings::soundsVolume, 0.25));
  EXPECT_EQ(cuePlayer->volume_, 0.25);
  // Two fields change in one write, which counts as one notification and one "echo" call.
  const auto voice = settings->voice.copyWith({.echoCancel = !settings->voice.echoCancel, .vadHoldMs = 420});
  replaceSettings(settings->with(&AppSettings::voice, voice));
  settle();
  EXPECT_EQ(chain->configured, voice);
  EXPECT_EQ(transport->count("echo"), 1);
  replaceSettings(settings->with(&AppSettings::pttReleaseMs, std::int64_t{320}));
  EXPECT_EQ(session->call().releaseDelayMs(), 320);
  // Four writes so far (levelling, sounds volume, voice, release delay), one notification for
  // each.
  EXPECT_EQ(notified, notifiedBefore + 4);
  // A field the session does not use changes nothing it shows.
  replaceSettings(settings->with(&AppSettings::flashTaskbar, !settings->flashTaskbar));
  EXPECT_EQ(notified, notifiedBefore + 4);
}

TEST_F(SessionTest, ReportedLevelWaitsForNewFramesThenRoundsAndClamps) {
  settings = settings->copyWith({.voice = settings->voice.copyWith({.agc = true})});
  open();
  ready();
  chain->error = 30.6;
  connected(5);
  // Seeded at the microphone start: 0, with automatic gain on and the chain installed.
  EXPECT_EQ(session->call().levelled(), 0);
  // The chain's error is 30.6 all along, but its frame count has not moved since the seeding, so
  // the session reports no level instead of an old one.
  advance(5000);
  EXPECT_FALSE(session->call().levelled()) << "no new frames since the seeding";
  // Rounded to whole numbers, halves away from zero, and held to -24 through 24: 2.5 gives 3, -0.4
  // gives 0 and 30.6 gives 24.
  const std::pair<double, int> cases[] = {{30.6, 24}, {-0.4, 0}, {-30.0, -24}, {2.5, 3}};
  for (const auto& [error, reported] : cases) {
    // Without new frames the next tick would report nothing, whatever the error is.
    chain->chainState->frames += 10;
    chain->error = error;
    advance(5000);
    EXPECT_EQ(session->call().levelled(), reported) << error;
  }
  chain->chainState->frames += 10;
  // An infinite error gives no level at all; it is not clamped to 24.
  chain->error = std::numeric_limits<double>::infinity();
  advance(5000);
  EXPECT_FALSE(session->call().levelled());
}

TEST_F(SessionTest, MicGainIsStoredOnlyWhenItMovedHalfADecibel) {
  // The microphone follows the system default, whose id the default lookup gives.
  settings = settings->withMicGain(QStringLiteral("mic.default"), 3.0);
  open();
  ready();
  connected(5);
  // The gain saved for this microphone is where the chain starts.
  ASSERT_EQ(chain->seeded, std::vector<double>{3.0});
  // The move is measured from the stored gain, not from the last tick: 3.4 is 0.4 away from 3.0
  // and is dropped, while 3.5 is 0.5 away and is stored, though it is just 0.1 above the tick
  // before.
  chain->currentGain = 3.4;
  advance(5000);
  EXPECT_EQ(settings->micGainFor(QStringLiteral("mic.default")), 3.0);
  chain->currentGain = 3.5;
  advance(5000);
  EXPECT_EQ(settings->micGainFor(QStringLiteral("mic.default")), 3.5);
}

TEST_F(SessionTest, ToggleMuteWhileDeafenedClearsBoth) {
  open();
  connected(5);
  session->toggleDeafen();
  ASSERT_TRUE(session->call().deafened());
  // One press of mute lifts the deafening and leaves the microphone open, so it does not fall back
  // to a muted state.
  session->toggleMute();
  EXPECT_FALSE(session->call().deafened());
  EXPECT_FALSE(session->call().muted());
}

TEST_F(SessionTest, ANewCallNoticeShowsEvenAfterADismissalAndReplacesTheOwnNotice) {
  // allowed is read after the wait, so a test can decide the answer while the question is open.
  // The coroutine reaches the fixture through the lambda's own capture, so the function stored in
  // the kit must outlive a pending question.
  kit.askMicPermission = [this](bool) -> QCoro::Task<bool> {
    const base::Completion<> answered = permission;
    co_await answered;
    co_return bool(allowed);
  };
  open();
  session->join(5);
  permission.complete();  // refused
  settle();
  ASSERT_EQ(session->notice(), UserLine::fixed(TextKey::micPermissionJoinLine));
  EXPECT_EQ(session->call().phase(), CallPhase::idle);
  session->dismissNotice();
  EXPECT_FALSE(session->notice());
  allowed = true;
  connected(5);
  // The removal from channel 5 comes while the user is listed in 8, so it is told as a move.
  listedIn = 8;
  room(TransportDisconnected{DisconnectKind::removed});
  EXPECT_EQ(session->notice(), UserLine::fixed(TextKey::callMovedLine));
}

TEST_F(SessionTest, ClosedSessionIgnoresEverything) {
  open();
  auto closing = session->close();
  settle();
  // Counted after the close has settled, so that whatever closing itself saves or notifies is left
  // out.
  const int savesBefore = saves;
  const int notifiedBefore = notified;
  session->join(5);
  session->playCue(Cue::message);
  session->previewSound(SoundGroup::messages);
  session->setVoiceProcessing(settings->voice.copyWith({.agc = !settings->voice.agc}));
  session->setSoundsVolume(0.2);
  session->setVolume(1, 0.5);
  session->setLevelVoices(!settings->levelVoices);
  ServerVoiceToken t;
  t.channelId = 5;
  session->onServer(t);
  session->onReadyAgain();
  settle();
  EXPECT_EQ(saves, savesBefore);
  EXPECT_EQ(notified, notifiedBefore);
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(cues.empty());
  session.reset();
}

TEST_F(SessionTest, TwoQuickChoicesApplyOnlyTheSecond) {
  open();
  // Both choices are made before settle() lets either be applied; mic.a is overtaken and never
  // reaches the transport.
  auto first = session->setInputDevice(std::optional<QString>(QStringLiteral("mic.a")));
  auto second = session->setInputDevice(std::optional<QString>(QStringLiteral("mic.b")));
  settle();
  EXPECT_EQ(settings->inputDevice, QStringLiteral("mic.b"));
  EXPECT_EQ(transport->calls, QStringList{"input mic.b"});
  // The same id again queues nothing.
  auto again = session->setInputDevice(std::optional<QString>(QStringLiteral("mic.b")));
  settle();
  EXPECT_EQ(transport->calls.size(), 1);
}

TEST_F(SessionTest, DeviceChangeWithTheDefaultUnchangedLooksAgainAfter500Ms) {
  inputs = {{"mic.default", "Built-in"}};
  outputs = {{"spk.default", "Speakers"}};
  open();
  connected(5);
  // Drops the calls made while connecting, so the count at the end covers the device change alone.
  transport->calls.clear();
  // A new microphone is plugged in; the system default stays.
  lister->inputList = {{"mic.default", "Built-in"}, {"mic.usb", "USB"}};
  const int readsBefore = lister->reads;
  lister->change();
  settle();
  EXPECT_EQ(lister->reads, readsBefore + 1);
  // The second look is due 500 ms after the change: nothing at 499, one read at 500.
  advance(499);
  EXPECT_EQ(lister->reads, readsBefore + 1);
  advance(1);
  EXPECT_EQ(lister->reads, readsBefore + 2) << "the second look";
  advance(5000);
  EXPECT_EQ(lister->reads, readsBefore + 2) << "a second look never arms another";
  EXPECT_EQ(transport->count("input"), 0) << "the same microphone in the same place";
}

TEST_F(SessionTest, AMicrophoneThatMovedInTheListIsSelectedAgain) {
  inputs = {{"mic.default", "Built-in"}};
  open();
  connected(5);
  transport->calls.clear();
  // The default keeps its id but goes from first to second place, and that alone selects it again.
  // In the test above it stayed first and was left alone.
  lister->inputList = {{"mic.usb", "USB"}, {"mic.default", "Built-in"}};
  lister->change();
  settle();
  EXPECT_EQ(transport->calls.filter("input"), QStringList{"input mic.default"});
}

TEST_F(SessionTest, MenuShowsAMissingSavedDeviceByItsLabel) {
  settings = settings->copyWith({.inputDevice = QStringLiteral("mic.usb")});
  // Two entries share one id; the menu keeps the first, labelled "A".
  inputs = {{"mic.a", "A"}, {"mic.a", "A again"}};
  open();
  auto en = strings(AppLanguage::en);
  ASSERT_TRUE(session->inputMenu().missing);
  // Until the devices have been read, the saved one cannot be called unconnected, so its bare id
  // is shown.
  EXPECT_EQ(session->inputMenu().missing->render(*en), "mic.usb") << "before the first read";
  auto refreshing = session->refreshDevices();
  settle();
  const auto menu = session->inputMenu();
  ASSERT_EQ(menu.devices.size(), 1u);
  EXPECT_EQ(menu.devices[0].label, "A");
  EXPECT_EQ(menu.selected, QStringLiteral("mic.usb"));
  EXPECT_EQ(menu.missing->render(*en), "mic.usb (not connected): using the system default");
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

using testing::SessionTest;

TEST_F(SessionTest, TheHealthWatchFollowsTheCall) {
  // The watch exists only if the kit has health access when the session opens.
  kit.healthIo = std::make_shared<testing::FakeHealthIo>();
  open();
  ASSERT_TRUE(session->healthWatch());
  EXPECT_FALSE(session->healthWatch()->running());
  session->join(5);
  settle();
  EXPECT_FALSE(session->healthWatch()->running()) << "joining is not connected";
  connected(5);
  EXPECT_TRUE(session->healthWatch()->running());
  room(TransportDisconnected{DisconnectKind::lost});
  EXPECT_TRUE(session->healthWatch()->running()) << "resuming keeps it";
  auto leaving = session->leave();
  settle();
  EXPECT_FALSE(session->healthWatch()->running());
}

// The next sign-in's session opens while the previous one is still closing: the shared audio
// watch stays with the new call.
TEST_F(SessionTest, AClosingSessionLeavesTheSharedAudioWatchToTheNextOne) {
  int reads = 0;
  kit.healthIo = std::make_shared<testing::FakeHealthIo>();
  kit.audioWatch = std::make_shared<AudioWatchLoop>(
      7,
      [&reads]() -> QCoro::Task<MixerSnapshot> {
        ++reads;
        co_return MixerSnapshot{};
      },
      AudioWatchLoop::ForegroundSource{}, time, time);
  open();
  connected(5);
  ASSERT_TRUE(kit.audioWatch->running());
  // Moved out of the fixture so that open() can make a second session while the first is still
  // alive.
  std::unique_ptr<VoiceSession> previous = std::move(session);
  open();
  connected(6);
  auto closing = previous->close();
  settle();
  previous.reset();
  EXPECT_TRUE(kit.audioWatch->running()) << "the new call's loop runs on";
  const int before = reads;
  advance(1000);
  // Exactly one read in a second: none would mean the old session stopped the loop, more that it
  // runs twice.
  EXPECT_EQ(reads, before + 1);
  auto leaving = session->leave();
  settle();
  EXPECT_FALSE(kit.audioWatch->running()) << "the new call's end stops it";
}

// The media room's libraries load at the session's first join when its community names a
// LiveKit server: not while the session is made (the login screen), not at sign-in, not for
// another backend, and once however often it joins or reconnects.
TEST_F(SessionTest, MediaIsPreparedAtTheFirstJoinOnALiveKitServer) {
  struct Case {
    const char* backend;
    int prepared;
  };
  for (const Case& c : {Case{"none", 0}, Case{"mesh", 0}, Case{"livekit", 1}}) {
    SCOPED_TRACE(c.backend);
    int prepared = 0;
    kit.prepareMedia = [&prepared] { ++prepared; };
    open();
    ServerReady r;
    r.me.id = kMe;
    // "none" matches neither branch and leaves voiceBackend at its default.
    if (QLatin1String(c.backend) == QLatin1String("livekit")) {
      r.voiceBackend = VoiceBackendLivekit{QStringLiteral("wss://lk")};
    } else if (QLatin1String(c.backend) == QLatin1String("mesh")) {
      r.voiceBackend = VoiceBackendMesh{};
    }
    session->onServer(r);
    settle();
    EXPECT_EQ(prepared, 0) << "signed in, no call yet";
    connected(5);
    session->onServer(r);  // a ready after a reconnect
    connected(6);
    EXPECT_EQ(prepared, c.prepared);
    close();
  }
}

TEST_F(SessionTest, NoHealthWatchWithoutHealthAccess) {
  open();
  EXPECT_FALSE(session->healthWatch());
  // Connecting has to work with no watch to start.
  connected(5);
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

TEST(VoiceSessionFactory, MakesASessionOnlyWithARoomTransport) {
  base::FakeTime time;
  auto empty = std::make_shared<VoiceKit>();
  // A kit without newTransport yields a null session, which callers must expect.
  EXPECT_FALSE(voiceSessionFactory(empty, time, time)(VoiceSessionDeps{}));
  auto kit = std::make_shared<VoiceKit>();
  kit->newTransport = [] { return std::make_unique<testing::FakeLiveKitTransport>(); };
  VoiceSessionDeps deps;
  deps.settings = [] { return AppSettings::defaults(); };
  auto session = voiceSessionFactory(kit, time, time)(std::move(deps));
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->inCall());
}

}  // namespace
}  // namespace tovrin::app
