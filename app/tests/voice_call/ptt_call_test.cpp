// Push-to-talk through the real native library's key hook under the harness's X display: a held
// key lets A's microphone tone into the call, B hears it on its own speaker, and the release
// (after the release delay) silences it again; a bound shortcut mutes. On the local server's own
// rooms and on a real livekit-server.
#include <gtest/gtest.h>

#include "app/tests/voice_call/call_client.h"
#include "app/tests/voice_call/call_servers.h"
#include "os/xlib/xlib.h"

// Xlib after everything else: its macros (None, Bool) clash with other headers.
#include <X11/Xlib.h>
// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on
#include <X11/keysym.h>

namespace tovrin::app::testing {
namespace {

using room::audio::testing::PulseModule;
using room::audio::testing::Recorder;
using room::audio::testing::TonePlayer;
using tovrin::testing::LiveKitServer;

constexpr double kPeak = 0.25;      // -12 dBFS peak
constexpr double kToneDb = -15.05;  // its RMS
constexpr std::uint16_t kVkF8 = 0x77;
constexpr std::uint16_t kVkF9 = 0x78;

class Keyboard {
 public:
  Keyboard() : dpy_(os::xlib::open_display()) {}
  ~Keyboard() {
    if (dpy_) {
      XCloseDisplay(dpy_);
    }
  }
  bool ok() const { return dpy_ != nullptr; }
  void key(KeySym ks, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, ks), down, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

class PttCall : public ::testing::TestWithParam<Media> {};

TEST_P(PttCall, AHeldKeySwitchesTheMicrophoneOnAtTheFarSideAndItsReleaseOff) {
  PulseModule speakerB("module-null-sink sink_name=spk_b");
  PulseModule quietMic("module-null-source source_name=quiet_mic");
  ASSERT_TRUE(speakerB.ok() && quietMic.ok()) << "the harness's sound server is needed (scripts/harness.sh)";
  Keyboard keys;
  ASSERT_TRUE(keys.ok()) << "the harness's X display is needed";
  // The voice start binds the library and opens the key hook, once for the process.
  std::shared_ptr<PttHook> hook = nativeVoice().kit.hook;
  ASSERT_TRUE(hook);
  ASSERT_EQ(hook->unavailable(), std::nullopt) << hook->unavailable()->toStdString();

  CallServers server(GetParam());
  if (const QString why = server.missing(); !why.isEmpty()) {
    if (LiveKitServer::mustRun()) {
      FAIL() << why.toStdString();
    }
    GTEST_SKIP() << why.toStdString();
  }
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  TonePlayer tone("mic_src", kPeak);
  Recorder atB("spk_b.monitor");
  ASSERT_TRUE(tone.ok() && atB.ok());

  ClientSetup speaking = speakingThroughTheChain(QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
  speaking.mode = PttMode::pushToTalk;
  speaking.pttKey = HotKey::key(kVkF8);
  speaking.shortcuts.set(ShortcutAction::mute, Shortcut{HotKey::key(kVkF9), true, false, false});
  speaking.hook = hook;
  CallClient a(server.url(), speaking);
  CallClient b(server.url(), devicesOf(QStringLiteral("quiet_mic"), QStringLiteral("spk_b")));
  ASSERT_TRUE(a.login(QStringLiteral("ann")));
  ASSERT_TRUE(b.login(QStringLiteral("bob")));
  ASSERT_TRUE(a.joinCall(QStringLiteral("lounge")));
  ASSERT_TRUE(b.joinCall(QStringLiteral("lounge")));
  ASSERT_TRUE(within(20000, [&] {
    const auto& remotes = b.call().remotes();
    return remotes && remotes->count(a.myId());
  })) << "B sees A in the room";

  EXPECT_FALSE(a.call().transmitting());
  EXPECT_LT(steadyLoudest(atB, 1000), -70.0) << "nothing is sent before the key";

  keys.key(XK_F8, true);
  ASSERT_TRUE(within(10000, [&] { return a.call().transmitting(); })) << "the held key switches the microphone on";
  EXPECT_NEAR(steadyLevel(atB, 1500), kToneDb, 3.0) << "A's tone comes out of B's speaker while the key is held";
  EXPECT_EQ(std::count(a.cues.begin(), a.cues.end(), Cue::pttOn), 1);

  keys.key(XK_F8, false);
  ASSERT_TRUE(within(10000, [&] { return !a.call().transmitting(); })) << "the release switches it off";
  EXPECT_LT(steadyLoudest(atB), -70.0) << "silent at B after the release";
  EXPECT_EQ(std::count(a.cues.begin(), a.cues.end(), Cue::pttOff), 1);

  // Ctrl+F9 is the mute shortcut: a muted call stays off under the held key.
  keys.key(XK_Control_L, true);
  keys.key(XK_F9, true);
  keys.key(XK_F9, false);
  keys.key(XK_Control_L, false);
  ASSERT_TRUE(within(10000, [&] { return a.call().muted(); })) << "the shortcut mutes";
  keys.key(XK_F8, true);
  pump(500);
  EXPECT_FALSE(a.call().transmitting());
  EXPECT_LT(steadyLoudest(atB), -70.0) << "muted A stays silent with the key held";
  keys.key(XK_F8, false);
}

INSTANTIATE_TEST_SUITE_P(OnEachMedium, PttCall, ::testing::Values(Media::relay, Media::livekit),
                         [](const ::testing::TestParamInfo<Media>& info) {
                           return std::string(mediaName(info.param));
                         });

}  // namespace
}  // namespace tovrin::app::testing
