// The microphone queue, capture options that wait for the next unmute, the output selection
// note and the mix limiter's decisions and their order.
#include <gtest/gtest.h>

#include "app/tests/voice_room/scripted_link.h"

namespace tovrin::app::testing {
namespace {

// Checks how microphone requests are queued, when capture options reach the track, how output
// selections are noted and when the mix boost switches. The serializer, the selection notes and
// the limiter's decision are tested on their own with made-up input; MicRoomTest runs the same
// concerns through a connected LiveKitVoiceRoom. There the scripted link and the scripted render
// chain write into one journal, so a test can check the order of calls across both. Hook readings
// are placed in render->next and take effect at the following mixCheck().
TEST(MicSerializer, TheNewestRequestWinsAndAFailureNeitherBlocksNorSticks) {
  std::vector<bool> applied;
  std::optional<std::string> failNext;
  auto serializer = std::make_shared<MicSerializer>([&](bool on) -> QCoro::Task<void> {
    if (failNext) {
      // The exchange empties failNext before the throw, so exactly one call fails and the retry
      // goes through.
      const std::string why = *std::exchange(failNext, std::nullopt);
      throw std::runtime_error(why);
    }
    applied.push_back(on);
    co_return;
  });
  // Something else holds the queue, so both requests wait behind it.
  HeldOp blocker;
  // A coroutine lambda reaches its captures through the closure object, so that object has to live
  // until the coroutine ends, here until the blocker is released. It is therefore passed on as a
  // whole function, not as a task already started from a temporary.
  std::function<QCoro::Task<void>()> hold = [&]() -> QCoro::Task<void> { co_await blocker.wait(); };
  auto busy = start(serializer->exclusive(std::move(hold)));
  auto on = start(serializer->request(true));
  auto off = start(serializer->request(false));
  EXPECT_TRUE(applied.empty());
  blocker.succeed();
  // No drain() is needed: releasing the blocker resumes the waiting requests at once. The
  // overtaken request(true) completes as well, although its state was never applied, so its caller
  // is not left waiting.
  ASSERT_TRUE(on->done && off->done && busy->done);
  EXPECT_EQ(applied, std::vector<bool>{false}) << "only the newest state, once; never unmuted";

  failNext = "device gone";
  auto failed = start(serializer->request(true));
  ASSERT_TRUE(failed->done);
  EXPECT_EQ(failed->error.value_or(""), "device gone");
  EXPECT_FALSE(serializer->applied());
  // The same state is requested again on purpose. Had the failed request been remembered as
  // applied, this one would look like no change and the microphone would stay off.
  auto again = start(serializer->request(true));
  ASSERT_TRUE(again->done);
  EXPECT_FALSE(again->error);
  EXPECT_EQ(applied, (std::vector<bool>{false, true})) << "the failure forgot the state, so it applies again";
}

// Room with an open capture chain and a scripted render chain. Each link starts with a user, u7,
// and a participant without a user id, guest; the test's script runs after these are added. Only
// the newest link is kept in link, and it is unset until the first connect.
class MicRoomTest : public ::testing::Test {
 protected:
  MicRoomTest() {
    VoiceRoomConfig config;
    config.captureChainOpen = true;
    // Reads the member when the room calls it, so a test can change hookInstalled before up()
    // without building another room.
    config.captureHookInstalled = [this] { return hookInstalled; };
    render = std::make_shared<ScriptedRender>(&journal);
    config.renderChain = render;
    room = std::make_unique<LiveKitVoiceRoom>(
        config,
        [this](const LinkOptions&) {
          auto l = std::make_shared<ScriptedLink>(&journal);
          l->addRemote("u7");
          l->addRemote("guest");
          if (script) {
            script(*l);
          }
          link = l;
          return l;
        },
        time, time);
  }
  // A failed ASSERT here ends up() but not the test that called it. The journal is cleared, so the
  // calls made by the connect itself do not appear in later checks.
  void up() {
    auto done = start(room->connect(QStringLiteral("ws://rooms"), QStringLiteral("tok"), std::nullopt, std::nullopt));
    drain();
    ASSERT_TRUE(done->done && !done->error) << done->error.value_or("");
    journal.clear();
  }
  // Expects the operation to finish within one drain. An error does not fail the test here; it
  // stays in the returned outcome for the caller to check.
  std::shared_ptr<Outcome> run(QCoro::Task<void> task) {
    auto out = start(std::move(task));
    drain();
    EXPECT_TRUE(out->done);
    return out;
  }
  // Both counts are running totals, not amounts since the last check: the limiter compares a
  // reading with the one before it.
  static RenderChainState reading(std::int64_t frames, std::int64_t passed, bool installed = true,
                                  bool enabled = true) {
    RenderChainState s;
    s.installed = installed;
    s.enabled = enabled;
    s.frames = frames;
    s.passed = passed;
    return s;
  }

  QStringList journal;
  bool hookInstalled = true;
  base::FakeTime time;
  std::function<void(ScriptedLink&)> script;
  std::shared_ptr<ScriptedRender> render;
  std::shared_ptr<ScriptedLink> link;
  std::unique_ptr<LiveKitVoiceRoom> room;
};

// The room object exists but was never connected, so the factory has made no link and each
// operation has to return without touching one.
TEST_F(MicRoomTest, WithoutARoomTheMicrophoneOperationsDoNothing) {
  run(room->setMicEnabled(true));
  run(room->setEchoCancellation(false));
  run(room->setInputDevice(QStringLiteral("mic-2")));
  run(room->setOutputDevice(QStringLiteral("spk-2")));
  EXPECT_TRUE(journal.isEmpty()) << journal.join(", ").toStdString();
}

TEST_F(MicRoomTest, ACaptureChangeWhileMutedWaitsForTheNextUnmute) {
  up();
  ASSERT_TRUE(link->mic && link->mic->muted);
  EXPECT_FALSE(link->mic->capture.noiseSuppression) << "the native chain does the noise suppression";
  run(room->setEchoCancellation(false));
  EXPECT_EQ(journal, QStringList{"store mic echo=0 device=none"}) << "no restart while muted";
  run(room->setMicEnabled(true));
  // The restart comes before the unmute, so the microphone opens with the new options and no sound
  // is sent with the old ones.
  EXPECT_EQ(journal, (QStringList{"store mic echo=0 device=none", "restart mic echo=0 device=none", "unmute mic"}));
  journal.clear();
  run(room->setMicEnabled(false));
  run(room->setMicEnabled(true));
  EXPECT_EQ(journal, (QStringList{"mute mic", "unmute mic"})) << "the owed restart ran once";

  // Unmuted: the option restarts the track at once.
  journal.clear();
  run(room->setEchoCancellation(true));
  EXPECT_EQ(journal, QStringList{"restart mic echo=1 device=none"});
}

TEST_F(MicRoomTest, InputDevicesAreHandedOnEvenWhenNotListedAndTheSameDeviceOwesNoRestart) {
  script = [](ScriptedLink& l) { l.listed.push_back(LinkDevice{"mic-1", "Built-in", "audioinput"}); };
  up();
  run(room->setInputDevice(QStringLiteral("usb-9")));
  // usb-9 is not among the listed devices and is still selected. As the track is muted, the device
  // is stored in its options and a restart is owed.
  EXPECT_EQ(journal, (QStringList{"select input usb-9", "store mic echo=1 device=usb-9"}));
  journal.clear();
  run(room->setInputDevice(QStringLiteral("usb-9")));
  EXPECT_EQ(journal, QStringList{"select input usb-9"}) << "the muted track already names it";
  run(room->setMicEnabled(true));
  // The repeated selection added no restart, but the one owed since the first selection still has
  // to run at this unmute.
  EXPECT_TRUE(journal.contains("restart mic echo=1 device=usb-9"));
  journal.clear();
  EXPECT_FALSE(run(room->setInputDevice(std::nullopt))->error);
  // The track is live now, so it is switched to the new device directly, without the store and
  // owed restart of the muted case.
  EXPECT_EQ(journal, (QStringList{"select input mic-1", "switch mic mic-1"})) << "none: the first listed";
}

TEST_F(MicRoomTest, WithoutTheCaptureHookTheRoomsOwnProcessingStaysOnAndSaysSo) {
  hookInstalled = false;
  std::vector<QString> warnings;
  const auto sub = LogRoot::instance().listen([&](const LogRecord& r) {
    if (r.level == LogLevel::warning && r.loggerName == QLatin1String("voice.lk"))
      warnings.push_back(r.message);
  });
  up();
  // The listener writes into a local vector and the log root outlives the test, so it is removed
  // before the checks, where a failing ASSERT would return early.
  LogRoot::instance().cancel(sub);
  ASSERT_TRUE(link->mic);
  EXPECT_TRUE(link->mic->capture.noiseSuppression);
  EXPECT_TRUE(link->mic->capture.autoGainControl);
  EXPECT_EQ(warnings, std::vector<QString>{
                          "capture chain without its hook: libwebrtc noise suppression and gain control instead"});
}

TEST(OutputSelection, RepliesBecomeNotesAndAFallbackBeforeConnectingStays) {
  struct Case {
    const char* what;
    QVariant reply;
    std::optional<QString> error;
    const char* json;
  };
  const Case cases[] = {
      {"plain", QVariant(), std::nullopt,
       R"({"when":"before","result":"ok","index":null,"moduleCount":null,"com":null,"error":null})"},
      {"system default",
       QVariantMap{{"fallback", true}, {"systemDefault", true}, {"index", 2}, {"moduleCount", 5}, {"com", 0}},
       std::nullopt, R"({"when":"before","result":"default","index":2,"moduleCount":5,"com":0,"error":null})"},
      {"fallback, odd fields",
       QVariantMap{{"fallback", true}, {"index", 1}, {"moduleCount", "5"}, {"com", qint64(0x1'8007'0490)}},
       std::nullopt,
       R"({"when":"before","result":"fallback","index":1,"moduleCount":null,"com":6442910864,"error":null})"},
      {"failure", QVariant(), QStringLiteral("PlatformException no device"),
       R"({"when":"before","result":"failed","index":null,"moduleCount":null,"com":null,"error":"PlatformException no device"})"},
  };
  for (const Case& c : cases) {
    const NotedSelection noted = noteOutputSelection(QStringLiteral("before"), c.reply, c.error);
    EXPECT_EQ(outputSelectionJson(noted.note).dump(), c.json) << c.what;
  }
  const NotedSelection fallback = noteOutputSelection(
      QStringLiteral("before"),
      QVariantMap{{"fallback", true}, {"index", 1}, {"moduleCount", 3}, {"com", qint64(0x1'8007'0490)}}, std::nullopt);
  // The line for the log shows only the low 32 bits of the code, 0x80070490, while the JSON note
  // keeps the full number. A fallback is reported on the info line, a failure on the warning line.
  EXPECT_EQ(fallback.infoLine.value_or(""),
            "output selection before connect: the module's device list failed (count 3); the plugin's endpoint list "
            "named the device at index 1 (COM 0x80070490)");
  EXPECT_EQ(noteOutputSelection(QStringLiteral("after"), QVariant(), QStringLiteral("E x")).warningLine.value_or(""),
            "output selection after connect failed: E x");
}

TEST_F(MicRoomTest, ADefaultFoundBeforeConnectingIsNotOverwrittenByThePlainAfter) {
  script = [](ScriptedLink& l) {
    l.outputReply =
        QVariantMap{{"fallback", true}, {"systemDefault", true}, {"index", 2}, {"moduleCount", 5}, {"com", 0}};
  };
  up();
  // The note still says "before": a plain result after connecting would hide that the default
  // device was used, so it does not replace this one.
  EXPECT_EQ(room->lastOutputSelection()->dump(),
            R"({"when":"before","result":"default","index":2,"moduleCount":5,"com":0,"error":null})");
}

TEST(MixLimiter, DecisionsOverSyntheticHookReadings) {
  const auto r = [](std::int64_t frames, std::int64_t passed, bool installed = true, bool enabled = true) {
    RenderChainState s;
    s.installed = installed;
    s.enabled = enabled;
    s.frames = frames;
    s.passed = passed;
    return std::optional<RenderChainState>(s);
  };
  struct Step {
    const char* what;
    std::optional<RenderChainState> state;
    bool expect;
  };
  // Each step reads against the previous step's state, as the 250 ms check does.
  const Step steps[] = {
      {"armed, nothing yet", r(0, 0), false},
      {"processing playback", r(10, 0), true},
      {"no growth keeps it", r(10, 0), true},
      {"passing through", r(10, 5), false},
      {"both grow: processing wins", r(20, 9), true},
      {"hook not installed", r(30, 9, false), false},
      {"installed again, frames grew", r(40, 9), true},
      {"disabled", r(50, 9, true, false), false},
      {"no state", std::nullopt, false},
  };
  bool boost = false;
  std::optional<RenderChainState> previous = r(0, 0);
  for (const Step& s : steps) {
    // The last answer is fed back in because a reading without growth keeps it. previous may move
    // on only after the call, or each reading would be compared with itself and show no growth.
    boost = mixWanted(boost, s.state, previous);
    previous = s.state;
    EXPECT_EQ(boost, s.expect) << s.what;
  }
}

TEST_F(MicRoomTest, TheBoostLowersVoicesBeforeTheHookRisesAndRaisesThemAfterItFalls) {
  // Set before connecting so that counting starts from zero and the 100 frames below show up as
  // growth.
  render->next = reading(0, 0);
  up();
  time.advance(5000);  // no level or link work in the way: nothing is heard, no stats
  journal.clear();
  render->next = reading(100, 0);
  room->mixCheck();
  // The factor 0.126 is 10^(-18/20), which cancels the 18 dB boost. Voices go down first; with the
  // boost first they would be far too loud for a moment. The guest is lowered too, although it has
  // no user id.
  EXPECT_EQ(journal.filter(QRegularExpression("^(volume|render)")),
            (QStringList{"volume u7 0.126", "volume guest 0.126", "render on 18"}));
  journal.clear();
  render->next = reading(100, 50);
  room->mixCheck();
  // Frames stay at 100 while passed rises from 0 to 50, so the boost ends. The order is reversed
  // for the same reason: the hook drops to 0 before the voices return to full volume.
  EXPECT_EQ(journal.filter(QRegularExpression("^(volume|render)")),
            (QStringList{"render on 0", "volume u7 1.000", "volume guest 1.000"}));
  journal.clear();
  render->next = reading(200, 50, false);
  room->mixCheck();
  EXPECT_TRUE(journal.filter("render").isEmpty()) << "not installed: stays off";

  auto left = start(room->disconnect());
  drain();
  // Leaving the room also switches the render chain off, so no gain is left behind once the call
  // is over.
  EXPECT_TRUE(journal.contains("render off 0"));
}

}  // namespace
}  // namespace tovrin::app::testing
