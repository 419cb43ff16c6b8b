/*
 * Checks how voice settings and native audio chains meet: which capture settings come out of the
 * user's choices, how raw chain counters become states, texts and log lines, and which chains
 * startup opens. LogLines collects what one named logger writes, so that the tests can check the
 * number, level and wording of the lines. FixedCaptureChain supplies a reading without a library,
 * and a fake clock steps through the delay of the chain report. Failures are provoked with a
 * library path that does not exist, while the startup cases load the library named by
 * TOVRIN_NATIVE_LIBRARY.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "app/diag/logger.h"
#include "app/tests/bridge/run_task.h"
#include "app/voice/chain_clients.h"
#include "app/voice/voice_startup.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::run;

// Listens from construction to destruction, so it has to be created before the action whose lines
// are wanted.
class LogLines {
 public:
  explicit LogLines(QString logger) : logger_(std::move(logger)) {
    // Registered in the constructor body, when all members exist, because the callback uses mutex_
    // and lines_, which are declared after id_.
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      if (r.loggerName == logger_) {
        std::lock_guard lock(mutex_);
        lines_.push_back({r.level, r.message});
      }
    });
  }
  // Cancelling happens before the members are destroyed, so the callback is unregistered while
  // what it uses is still there.
  ~LogLines() { LogRoot::instance().cancel(id_); }
  std::vector<std::pair<LogLevel, QString>> lines() {
    // The copy is made under the lock, so a record arriving on another thread cannot change the
    // list halfway through.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  QString logger_;
  LogRoot::Subscription id_;
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, QString>> lines_;
};

TEST(CaptureSettings, FollowTheVoiceProcessingSettings) {
  struct Case {
    NoiseFilter filter;
    double micLevel;
    bool gate;
    bool denoise;
    bool strong;
    float gain;
  };
  // The expected gain is the square of the microphone level: 0.5 gives 0.25, 2.0 gives 4.0 and 1.0
  // stays 1.0. The strong filter sets both denoise and strong, the standard one only denoise.
  const Case cases[] = {
      {NoiseFilter::off, 0.5, false, false, false, 0.25f},
      {NoiseFilter::standard, 2.0, true, true, false, 4.0f},
      {NoiseFilter::strong, 1.0, false, true, true, 1.0f},
  };
  for (const auto& c : cases) {
    VoiceProcessing p;
    p.noiseFilter = c.filter;
    p.micLevel = c.micLevel;
    p.compressor = CompressorPreset::strong;
    p.agc = false;
    p.clickFilter = false;
    p.vadSensitivity = 0.3;
    p.vadHoldMs = 450;
    // The gate switch is a separate argument and does not come from the processing settings; those
    // supply only its threshold and hold time.
    const CaptureSettings s = captureSettingsOf(p, c.gate);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.denoise, c.denoise);
    EXPECT_EQ(s.strong, c.strong);
    EXPECT_FLOAT_EQ(s.gain, c.gain);
    EXPECT_EQ(s.gate, c.gate);
    EXPECT_EQ(s.compressor, 2);
    EXPECT_FALSE(s.agc);
    EXPECT_FALSE(s.click_filter);
    EXPECT_FALSE(s.test_signal);
    EXPECT_TRUE(s.target_level);
    EXPECT_FLOAT_EQ(s.gate_threshold, 0.3f);
    EXPECT_FLOAT_EQ(s.gate_hold_ms, 450.0f);
  }
}

TEST(ChainStates, ReadingsAndTheirTexts) {
  EXPECT_EQ(strongStateOf(3), StrongState::running);
  EXPECT_EQ(strongStateOf(4), StrongState::fellBehind);
  // Readings without a state of their own, negative ones included, count as unavailable.
  EXPECT_EQ(strongStateOf(7), StrongState::unavailable);
  EXPECT_EQ(strongStateOf(-1), StrongState::unavailable);

  CaptureState raw;
  raw.enabled = true;
  // The raw counter is unsigned and the state's is signed. The largest value must stop at the
  // signed maximum, 9223372036854775807; a plain cast would turn it into -1.
  raw.frames = std::numeric_limits<std::uint64_t>::max();
  raw.passed = 12;
  raw.gated = 3;
  raw.rate = 48000;
  raw.channels = 1;
  const CaptureChainState capture = CaptureChainState::of(raw);
  EXPECT_EQ(capture.frames, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(capture.toString(),
            QStringLiteral("capture chain on: 9223372036854775807 frames processed, 12 passed through, 3 gated, "
                           "48000Hz/1 ch"));
  EXPECT_EQ(capture.toJson(),
            "{\"installed\":false,\"enabled\":true,\"initializes\":0,\"frames\":9223372036854775807,\"passed\":12,"
            "\"rate\":48000,\"channels\":1,\"inPeakDb\":0.0,\"outPeakDb\":0.0,\"gated\":3,\"inPeakHoldDb\":0.0}");

  RenderState render;
  render.installed = true;
  render.enabled = true;
  render.boost_db = 18;
  render.frames = 100;
  render.rate = 48000;
  render.channels = 2;
  render.limited = 4;
  // Silence has a peak of minus infinity, which must print as "-inf". The other peak shows the
  // rounding to one decimal: -3.24 becomes -3.2.
  render.in_peak_db = -std::numeric_limits<float>::infinity();
  render.out_peak_db = -3.24f;
  EXPECT_EQ(RenderChainState::of(render).toString(),
            "render hook: installed, on at +18 dB, 100 frames, 0 passed, 48000 Hz x2, 4 limited, peak in -inf out "
            "-3.2 dBFS");
}

// A chain whose reading the test sets.
class FixedCaptureChain : public CaptureChain {
 public:
  // The base class still needs a library object, but the overridden state() does not use it, so an
  // unbound one will do.
  explicit FixedCaptureChain(NativeLib& lib) : CaptureChain(lib) {}
  std::optional<CaptureChainState> state() override { return reading; }
  std::optional<CaptureChainState> reading;
};

// A warning takes three things together: the chain is enabled, it processed no frames and it
// passed some through. With 0 processed and 5 passed it warns; 0 and 0 means no audio came, and 10
// and 5 means the chain did work.
TEST(ChainReports, WarnOnlyWhenAnEnabledChainPassedEverythingThrough) {
  struct Case {
    const char* name;
    bool enabled;
    std::int64_t frames;
    std::int64_t passed;
    bool warning;
  };
  const Case cases[] = {
      {"passed everything", true, 0, 5, true},
      {"nothing at all", true, 0, 0, false},
      {"processed", true, 10, 5, false},
      {"switched off", false, 0, 5, false},
  };
  NativeLib unbound(QStringLiteral("/nonexistent/libtovrin_app_native.so"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log(QStringLiteral("voice"));
    base::FakeTime time;
    auto chain = std::make_shared<FixedCaptureChain>(unbound);
    chain->reading = CaptureChainState{};
    chain->reading->enabled = c.enabled;
    chain->reading->frames = c.frames;
    chain->reading->passed = c.passed;
    bool done = false;
    std::exception_ptr error;
    auto report = testing::captureVoid(logCaptureChain(chain, time), error, done);
    // The report is due after 5000 ms: at 4999 it must still be waiting, and one more millisecond
    // finishes it.
    time.advance(4999);
    EXPECT_FALSE(done);
    time.advance(1);
    ASSERT_TRUE(done);
    const auto lines = log.lines();
    // Each case logs exactly one line. Only its level and the explanation at its end depend on the
    // verdict.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, c.warning ? LogLevel::warning : LogLevel::info);
    EXPECT_EQ(lines[0].second.endsWith(QStringLiteral(": libwebrtc did not hand it 48 kHz mono frames")), c.warning);
  }
}

TEST(ChainClients, AFailedCallIsLoggedAndGivesNothing) {
  LogLines log(QStringLiteral("voice"));
  NativeLib unbound(QStringLiteral("/nonexistent/libtovrin_app_native.so"));
  CaptureChain chain(unbound);
  EXPECT_EQ(chain.state(), std::nullopt);
  EXPECT_EQ(chain.gain(), std::nullopt);
  // This call returns nothing, so its log line is the only sign of the failure. None of the three
  // calls lets an exception out.
  chain.seedGain(3);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].second.startsWith(QStringLiteral("capture chain: state failed: ")));
  EXPECT_TRUE(lines[1].second.startsWith(QStringLiteral("capture chain: gain not read: ")));
  EXPECT_TRUE(lines[2].second.startsWith(QStringLiteral("capture chain: seed failed: ")));
}

TEST(VoiceStartup, OpensTheChainsTheSwitchesAllow) {
  struct Case {
    const char* name;
    bool chains;
    VoiceSwitches switches;
    bool capture;
    bool render;
  };
  // The switches are given in the order capture, render, voice DSP. Setting the last to "1" turns
  // the capture chain off and leaves the render chain on. Without the native chains capability
  // both stay off, whatever the switches say.
  const Case cases[] = {
      {"all on", true, {}, true, true},
      {"capture off", true, {QStringLiteral("off"), {}, {}}, false, true},
      {"voice DSP", true, {{}, {}, QStringLiteral("1")}, false, true},
      {"render off", true, {{}, QStringLiteral("off"), {}}, true, false},
      {"no native chains", false, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capabilities caps = Capabilities::current();
    caps.nativeChains = c.chains;
    NativeOpeners openers(caps, QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
    LogLines main(QStringLiteral("main"));
    VoiceStart start = run(startVoice(openers, c.switches));
    // The hook does not depend on the chains: it is expected in every case, even with both chains
    // off.
    EXPECT_TRUE(dynamic_cast<WindowsPttHook*>(start.kit.hook.get()));
    EXPECT_EQ(start.kit.captureChain != nullptr, c.capture);
    EXPECT_EQ(start.kit.renderChain != nullptr, c.render);
    EXPECT_EQ(start.kit.audioHooks.hasCapture(), c.capture);
    EXPECT_EQ(start.kit.audioHooks.hasRender(), c.render);
    EXPECT_TRUE(start.voiceNotes);
    EXPECT_EQ(start.voiceNotes, start.voiceNoteDecoder);  // no permission question on this platform
    const auto lines = main.lines();
    // Startup logs one line per chain, capture first, also for a chain that stays off.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, c.capture ? QStringLiteral("capture chain: on") : QStringLiteral("capture chain: off"));
    EXPECT_EQ(lines[1].second, c.render ? QStringLiteral("render hook: on") : QStringLiteral("render hook: off"));
  }
}

TEST(VoiceStartup, WithoutTheLibraryEverythingIsAbsentButTheInertHook) {
  NativeOpeners openers(Capabilities::current(), QStringLiteral("/nonexistent/libtovrin_app_native.so"));
  VoiceStart start = run(startVoice(openers, {}));
  // The hook is present even without the library, in a form that does nothing, whereas the chains
  // and voice notes are left null and must be checked before use.
  ASSERT_TRUE(start.kit.hook);
  EXPECT_TRUE(dynamic_cast<NoPttHook*>(start.kit.hook.get()));
  EXPECT_FALSE(start.kit.captureChain);
  EXPECT_FALSE(start.kit.renderChain);
  EXPECT_FALSE(start.voiceNotes);
  EXPECT_FALSE(start.voiceNoteDecoder);
  EXPECT_FALSE(start.kit.audioHooks.hasCapture());
}

}  // namespace
}  // namespace tovrin::app
