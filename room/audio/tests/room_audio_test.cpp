// Two participants in one room on an in-process room server, each with its own audio engine on
// the harness's private sound server: A's "microphone" is virtual_mic (what is played into
// mic_src), B plays into a null sink of its own whose monitor the test records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>

#include "tests/support/dev_server.h"

#include <functional>
#include <memory>

#include "room/audio/audio_devices.h"
#include "room/audio/audio_engine.h"
#include "room/audio/room_audio.h"
#include "room/audio/tests/pulse_fixture.h"
#include "room/server/room_server.h"
#include "room/token.h"

using namespace tovrin::room;
using namespace tovrin::room::audio;
using namespace tovrin::room::audio::testing;

namespace {

// Both token() and the RoomServer in SetUp use this one value: the tokens are signed with it and
// checked against it, so the two must stay equal for a join to succeed.
const QByteArray kSecret = "test-secret-for-voice";
// The tone's peak: -12 dBFS, so its RMS is -15 dBFS.
constexpr double kPeak = 0.25;
// A sine's RMS is its peak over the square root of two: 0.25 / 1.414 = 0.1768, and 20 *
// log10(0.1768) = -15.05. It has to be worked out again whenever kPeak changes.
constexpr double kToneDb = -15.05;

// QCoreApplication keeps references to argc and argv for its whole life, so they are static like
// the instance itself. The first call builds the object and later calls return the same one.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "room_audio_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

bool waitUntil(const std::function<bool()>& done, int limitMs = 10000) {
  return tovrin::testing::spinUntil(done, limitMs);
}

// Lets plain test code wait for a coroutine: the continuation stores the value while waitUntil
// spins. When the limit passes, the expectation fails and a default-constructed T is returned, so
// T must have a default constructor.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> result;
  auto done = task.then([&](T value) { result = std::move(value); });
  EXPECT_TRUE(waitUntil([&] { return result.has_value(); })) << "the operation did not finish";
  return result.value_or(T{});
}

QString token(const QString& identity) {
  TokenClaims c;
  c.issuer = "devkey";
  c.identity = identity;
  // Starts a few seconds in the past, so the token is already valid when the server checks it
  // within the same second.
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
  c.video.room = "voice-1";
  c.video.roomJoin = true;
  c.video.canPublish = true;
  c.video.canSubscribe = true;
  c.video.canPublishData = true;
  return mint_token(c, kSecret);
}

// The hook is a free function, so a test sets its gain through this global: 0.5 halves the
// samples, 0 silences them and 1 leaves them as they are.
float g_captureFactor = 1.0f;
void hook_installed() {}
void hook_init(std::int32_t, std::int32_t) {}
void hook_process(void*, std::int32_t frames, std::int32_t, float* samples) {
  for (int i = 0; i < frames; ++i) {
    samples[i] *= g_captureFactor;
  }
}

// RoomAudio is built on raw pointers to the other two objects. It is declared last so that default
// destruction, which runs in reverse order, removes it first; moving a Participant leaves those
// pointers valid because the objects stay on the heap.
struct Participant {
  std::unique_ptr<AudioEngine> engine;
  std::unique_ptr<Room> room;
  std::unique_ptr<RoomAudio> audio;
};

// Gives each test its own room server, a null sink for B's speaker and a silent source for B's
// microphone. A test either runs call() for the usual two-party setup or join() for a single
// participant, and TearDown() takes down whatever was filled in.
class VoiceCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt's event handling needs the application object, so it is created before the server starts
    // to listen.
    app();
    server_ = std::make_unique<RoomServer>(RoomServerConfig{"devkey", kSecret, {}, 7});
    // Port 0 lets the system pick a free port, which is read back for the URL on the next line.
    ASSERT_TRUE(server_->listen(QHostAddress::LocalHost, 0));
    url_ = QStringLiteral("ws://127.0.0.1:%1").arg(server_->port());
    ASSERT_TRUE(speakerB_.ok() && quietMic_.ok()) << "the harness's sound server is needed (scripts/harness.sh)";
  }

  // When the engine does not start, the returned Participant is empty, so callers test `audio`
  // before going on. A failed connect only records a test failure: `audio` is still created in
  // that case.
  Participant join(const QString& identity, AudioEngineConfig config) {
    Participant p;
    config.capture = CaptureOptions{false, false, false};  // the level checks need the tone untouched
    auto engine = AudioEngine::start(std::move(config), nullptr);
    EXPECT_TRUE(engine.ok()) << (engine.ok() ? "" : engine.error().message);
    if (!engine.ok()) {
      return p;
    }
    p.engine = std::move(engine).value();
    p.room = std::make_unique<Room>();
    const QString error = run(p.room->connect(url_, tokenFor_ ? tokenFor_(identity) : token(identity)));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    p.audio = std::make_unique<RoomAudio>(p.room.get(), p.engine.get());
    return p;
  }

  // A speaks into virtual_mic; B listens on `output`.
  void call(NativeAudioHooks hooksA = {}, std::string output = "spk_b") {
    // B is in the room before A publishes, and only A publishes, so whatever B plays comes from A.
    // The function returns once frames have left A's engine and B has played more than a second of
    // them, which lets tests measure levels straight away.
    AudioEngineConfig ca;
    ca.hooks = hooksA;
    ca.inputDevice = "virtual_mic";
    ca.outputDevice = "test_sink";
    a_ = join("ann", ca);
    AudioEngineConfig cb;
    cb.inputDevice = "quiet_mic";
    cb.outputDevice = output;
    b_ = join("bob", cb);
    ASSERT_TRUE(a_.audio && b_.audio);
    const PublishResult published = run(a_.audio->publishMicrophone(false));
    ASSERT_TRUE(published.error.isEmpty()) << published.error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return b_.audio->levels("ann").has_value(); })) << "B never subscribed to A's mic";
    // A fresh null sink sleeps up to two seconds before its first turn: wait until audio flows.
    ASSERT_TRUE(waitUntil([&] {
      return a_.engine->counters().sent > 20 && b_.audio->levels("ann")->totalSamplesDuration > 1.0;
    })) << "no audio through the call";
  }

  void TearDown() override {
    // Each RoomAudio goes before the room and engine it points to, and the room disconnects while
    // server_ still exists. A participant that was never joined, or whose engine failed, has null
    // members: the resets do nothing and the room check skips the disconnect.
    for (Participant* p : {&b_, &a_}) {
      p->audio.reset();
      if (p->room) {
        p->room->disconnect();
      }
      p->room.reset();
      p->engine.reset();
    }
  }

  std::unique_ptr<RoomServer> server_;
  QString url_;
  std::function<QString(const QString&)> tokenFor_;  // tokens of another server, when set
  // Declared ahead of the participants, so the two devices outlive the engines that use them.
  PulseModule speakerB_{"module-null-sink sink_name=spk_b"};
  PulseModule quietMic_{"module-null-source source_name=quiet_mic"};
  Participant a_;
  Participant b_;
};

TEST_F(VoiceCall, ToneReachesTheOtherSpeakerAtItsLevelThenFollowsVolumeAndMute) {
  TonePlayer tone("mic_src", kPeak);
  ASSERT_TRUE(tone.ok());
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(atB.ok());
  call();

  EXPECT_NEAR(steadyLevel(atB, 500), kToneDb, 1.5) << "a 1 kHz tone at A's microphone comes out of B's speaker";
  // The level is the peak of the last frame played: on a loaded machine one concealed frame can
  // overshoot, so the check waits for a frame of the tone itself.
  EXPECT_TRUE(waitUntil([&] { return std::abs(b_.audio->levels("ann")->audioLevel - kPeak) <= 0.05; }, 5000))
      << "B's level of A is the tone's peak " << kPeak << ", not " << b_.audio->levels("ann")->audioLevel;
  const ReceiveLevels heard = *b_.audio->levels("ann");
  EXPECT_GT(heard.totalSamplesDuration, 0.5);
  EXPECT_GT(heard.totalAudioEnergy, 0.0);

  b_.audio->setVolume("ann", 0.5);
  // Half the amplitude is 20 * log10(0.5) = -6.02 dB, so about -21.07 dBFS is expected.
  EXPECT_NEAR(steadyLevel(atB), kToneDb - 6.02, 1.0) << "volume 0.5 lowers A by about 6 dB at B";
  b_.audio->setVolume("ann", 1.0);

  a_.audio->setMicEnabled(false);
  pump(50);  // a frame already on its way to the encoder may still go
  // The two snapshots enclose the silence measurement, whose duration gives capture time to
  // advance while the sent count must stand still.
  const auto before = a_.engine->counters();
  EXPECT_LT(steadyLoudest(atB), -70.0) << "muted A is silent at B";
  const auto after = a_.engine->counters();
  EXPECT_GT(after.captured, before.captured + 40) << "capture keeps running while muted";
  EXPECT_EQ(after.sent, before.sent) << "nothing of it reaches the encoder";

  a_.audio->setMicEnabled(true);
  EXPECT_NEAR(steadyLevel(atB, 500), kToneDb, 1.5) << "unmuted without restarting capture";
  // Read at the end so that it covers the whole call: frames held back by the mute must not show
  // up as dropped.
  EXPECT_EQ(a_.engine->counters().sendDropped, 0u);
}

TEST_F(VoiceCall, NativeCaptureHookProcessesWhatIsSent) {
  TonePlayer tone("mic_src", kPeak);
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(tone.ok() && atB.ok());
  NativeAudioHooks hooks;
  hooks.captureInstalled = hook_installed;
  hooks.captureInitialize = hook_init;
  hooks.captureProcess = hook_process;
  // Set before the call starts, so the first frames are already scaled. The later change to 0
  // takes effect in the running call without installing the hooks again.
  g_captureFactor = 0.5f;
  call(hooks);
  EXPECT_NEAR(steadyLevel(atB, 500), kToneDb - 6.02, 1.5) << "a hook that halves the samples";
  g_captureFactor = 0.0f;
  EXPECT_LT(steadyLoudest(atB), -70.0) << "a hook that zeroes them";
  // The global outlives this test, so it goes back to unity gain for whatever runs next.
  g_captureFactor = 1.0f;
}

// Holds the sound server thread in the mix once, for this long, as a busy machine does.
std::atomic<int> g_renderStallMs{0};
void render_process(void*, std::int32_t, std::int32_t, float*) {
  // Reading and clearing in one atomic step makes a single store cause a single stall, however
  // often the hook runs.
  if (const int ms = g_renderStallMs.exchange(0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// The speaker's queue at the sound server is 5 ms while the engine keeps up; each time the
// server finds it empty (and plays silence) it doubles, up to 80 ms.
TEST(SpeakerQueue, DoublesAtEachUnderflowUpToEightyMilliseconds) {
  PulseModule speaker{"module-null-sink sink_name=spk_q"};
  PulseModule mic{"module-null-source source_name=mic_q"};
  ASSERT_TRUE(speaker.ok() && mic.ok()) << "the harness's sound server is needed (scripts/harness.sh)";
  AudioEngineConfig config;
  // No room is needed here; the render hook is installed only as the place where a stall can be
  // injected into playback.
  config.hooks.renderInstalled = hook_installed;
  config.hooks.renderInitialize = hook_init;
  config.hooks.renderProcess = render_process;
  config.inputDevice = "mic_q";
  config.outputDevice = "spk_q";
  auto started = AudioEngine::start(std::move(config), nullptr);
  ASSERT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
  const std::unique_ptr<AudioEngine> engine = std::move(started).value();
  // A fresh null sink sleeps up to two seconds before its first turn.
  ASSERT_TRUE(waitUntil([&] { return engine->counters().rendered > 20; })) << "the speaker never played";

  // Gives 5000 us for no underflow, then 10000, 20000, 40000 and 80000 for one to four. The shift
  // stops at 5 (160000, cut to 80000), so a large count cannot overflow it.
  auto expected = [](std::uint64_t underflows) {
    return std::min<std::int64_t>(std::int64_t{5000} << std::min<std::uint64_t>(underflows, 5), 80000);
  };
  // The two counters are read one after the other: one underflow may fall between the reads.
  AudioEngine::Counters c;
  // Polls until the queue length matches the underflow count, and leaves the last counters read in
  // `c` for the loop and the failure messages. The count is compared with >= because a loaded
  // machine may add underflows beyond the one provoked.
  auto settled = [&](std::uint64_t after) {
    return waitUntil([&] {
      c = engine->counters();
      return c.underflows >= after && c.playQueueUs == expected(c.underflows);
    });
  };
  EXPECT_TRUE(settled(0)) << c.underflows << " underflows (a loaded machine has some), queue " << c.playQueueUs
                          << " us";
  // Longer than the most the queue holds: every stall empties it.
  for (int stall = 1; stall <= 6; ++stall) {
    const std::uint64_t before = c.underflows;
    g_renderStallMs.store(120);
    EXPECT_TRUE(settled(before + 1)) << "stall " << stall << ": " << c.underflows << " underflows, queue "
                                     << c.playQueueUs << " us";
  }
  // Four underflows are enough to reach the cap, so the last stalls show that the queue stays
  // there.
  EXPECT_EQ(c.playQueueUs, 80000);
}

TEST_F(VoiceCall, PlayoutFollowsTheChosenSpeakerAndFallsBackToTheDefaultWhenItGoes) {
  auto opened = AudioDevices::open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::unique_ptr<AudioDevices> devices = std::move(opened).value();
  std::mutex m;
  std::vector<AudioDevices::Change> changes;
  // Notices can arrive on a thread other than the test's, so every access to `changes` takes the
  // mutex.
  devices->setListener([&](AudioDevices::Change c) {
    std::lock_guard lock(m);
    changes.push_back(c);
  });
  // A list that could not be read counts as not containing the device.
  auto has = [](const tovrin::base::Result<std::vector<AudioDevice>>& list, const std::string& id) {
    return list.ok() && std::any_of(list.value().begin(), list.value().end(),
                                    [&](const AudioDevice& d) { return d.deviceId == id; });
  };
  const auto defaults = devices->defaults();
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().output, "test_sink");
  EXPECT_EQ(defaults.value().input, "virtual_mic");
  EXPECT_TRUE(has(devices->inputs(), "virtual_mic"));
  EXPECT_FALSE(has(devices->inputs(), "test_sink.monitor")) << "a speaker's monitor is no microphone";

  PulseModule headset("module-null-sink sink_name=spk_headset sink_properties=device.description=Headset");
  ASSERT_TRUE(headset.ok());
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(m);
    return std::count(changes.begin(), changes.end(), AudioDevices::Change::Outputs) > 0;
  })) << "plugging a speaker in is reported";
  const auto outputs = devices->outputs();
  ASSERT_TRUE(has(outputs, "spk_headset"));
  for (const auto& d : outputs.value()) {
    if (d.deviceId == "spk_headset") {
      EXPECT_EQ(d.label, "Headset");
    }
  }

  {
    // Forgets the notices so far, so the next wait can only be met by one that arrives from here
    // on.
    std::lock_guard lock(m);
    changes.clear();
  }
  ASSERT_EQ(std::system("pactl set-default-sink spk_headset"), 0);
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(m);
    return std::count(changes.begin(), changes.end(), AudioDevices::Change::Defaults) > 0;
  })) << "a new default is reported";
  EXPECT_EQ(devices->defaults().value().output, "spk_headset");
  // Restored before the call because losing the headset later must bring playout to test_sink. The
  // checks in between are expectations, not assertions, so a failed one still gets here.
  ASSERT_EQ(std::system("pactl set-default-sink test_sink"), 0);

  TonePlayer tone("mic_src", kPeak);
  // One recorder for each sink B may play to, so the test sees where the sound went and also where
  // it stopped.
  Recorder atB("spk_b.monitor");
  Recorder atHeadset("spk_headset.monitor");
  Recorder atDefault("test_sink.monitor");
  ASSERT_TRUE(tone.ok() && atB.ok() && atHeadset.ok() && atDefault.ok());
  call();
  EXPECT_NEAR(steadyLevel(atB, 500), kToneDb, 1.5);

  // Switching the speaker during the call keeps the call.
  ASSERT_TRUE(b_.engine->setOutputDevice("spk_headset").ok());
  EXPECT_EQ(b_.engine->outputDevice(), "spk_headset");
  EXPECT_NEAR(steadyLevel(atHeadset), kToneDb, 1.5);
  // The old sink must fall silent: playout moves to the new speaker and is not doubled.
  EXPECT_LT(steadyLoudest(atB, 0), -70.0);

  std::optional<DeviceMoved> moved;
  // Connected before the sink is unloaded, so the notice cannot be missed.
  QObject::connect(b_.audio.get(), &RoomAudio::deviceMoved, [&](const DeviceMoved& d) { moved = d; });
  {
    std::lock_guard lock(m);
    changes.clear();
  }
  headset.unload();
  ASSERT_TRUE(waitUntil([&] { return moved.has_value(); })) << "losing the speaker is reported";
  EXPECT_EQ(moved->side, DeviceMoved::Side::Output);
  EXPECT_EQ(moved->device, "test_sink");
  EXPECT_EQ(b_.engine->outputDevice(), "test_sink");
  // A's engine plays to test_sink as well, but B publishes nothing, so the tone measured here is
  // B's playout alone.
  EXPECT_NEAR(steadyLevel(atDefault), kToneDb, 1.5) << "playout goes on at the default speaker";

  // The microphone switches during the call too.
  ASSERT_TRUE(a_.engine->setInputDevice("quiet_mic").ok());
  EXPECT_EQ(a_.engine->inputDevice(), "quiet_mic");
  // quiet_mic delivers only silence, so the tone vanishing at B shows that A's capture really
  // moved.
  EXPECT_LT(steadyLoudest(atDefault), -70.0);
  ASSERT_TRUE(a_.engine->setInputDevice(std::nullopt).ok());
  EXPECT_EQ(a_.engine->inputDevice(), "virtual_mic") << "none means the system default";
  EXPECT_NEAR(steadyLevel(atDefault, 500), kToneDb, 1.5);
  EXPECT_FALSE(a_.engine->setInputDevice("no_such_mic").ok());
  EXPECT_EQ(a_.engine->inputDevice(), "virtual_mic") << "a failed switch falls back to the default";
  // `changes` was cleared just before the unload, so this notice belongs to the headset going
  // away.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(m);
    return std::count(changes.begin(), changes.end(), AudioDevices::Change::Outputs) > 0;
  }));
  EXPECT_FALSE(has(devices->outputs(), "spk_headset"));
}

TEST_F(VoiceCall, TwoProcessesHoldAConversationThroughTheLocalServer) {
  // The rooms of a real tovrin-devserver process, with tokens it mints.
  tovrin::testing::DevServer dev;
  ASSERT_TRUE(dev.start()) << dev.error().toStdString();
  // Replaces the address set in SetUp, so join() goes to the separate process and the fixture's
  // own server stays idle.
  url_ = QStringLiteral("ws://127.0.0.1:%1").arg(dev.port());
  // The lambda refers to the local `dev`, so tokenFor_ may only be called within this test's body.
  // A failed query yields an empty token.
  tokenFor_ = [&dev](const QString& identity) {
    return dev.query(QStringLiteral("room-token voice-1 %1").arg(identity)).value_or(QString());
  };
  TonePlayer tone("mic_src", kPeak);
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(tone.ok() && atB.ok());
  AudioEngineConfig cb;
  cb.inputDevice = "quiet_mic";
  cb.outputDevice = "spk_b";
  b_ = join("bob", cb);
  ASSERT_TRUE(b_.audio);

  QProcess peer;
  // An environment set on a QProcess replaces the inherited one, so the peer gets a full copy with
  // the token added.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TOVRIN_ROOM_TOKEN", tokenFor_("ann"));
  peer.setProcessEnvironment(env);
  // The peer's errors appear in the test's own output, while its standard output stays readable
  // for the "ready" line.
  peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  peer.start(TOVRIN_VOICE_PEER, {url_, "virtual_mic", "test_sink"});
  ASSERT_TRUE(peer.waitForStarted(5000));
  // Also stops waiting when the peer has exited, so an early failure does not use up the whole
  // limit; the next check then fails for want of a voice.
  EXPECT_TRUE(
      waitUntil([&] { return peer.readAllStandardOutput().contains("ready") || peer.state() != QProcess::Running; }));
  EXPECT_TRUE(waitUntil([&] { return b_.audio->levels("ann") && b_.audio->levels("ann")->totalSamplesDuration > 1.0; }))
      << "the other process's voice never played here";
  EXPECT_NEAR(steadyLevel(atB), kToneDb, 1.5);
  // A killed peer cannot leave the room itself, so its track goes only once the server notices the
  // lost connection.
  peer.kill();
  peer.waitForFinished(5000);
  EXPECT_TRUE(waitUntil([&] { return !b_.audio->levels("ann"); })) << "its track goes when it leaves";
}

}  // namespace
