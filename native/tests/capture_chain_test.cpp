/*
 * Drives a capture hook state one 10 ms frame of 480 samples at a time and checks both the samples
 * it rewrites in place and the counters and levels it reports. Tests build their own
 * CaptureHookState, so nothing learned or counted carries over between them. The signal generators
 * treat 1.0 as full scale, so their frames go through scaled before processing. Where settings
 * matter they start from plain_settings, and a test then switches on what it examines; configuring
 * works before or after initialising.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "native/src/capture/capture_hook_state.h"
#include "native/tests/signals.h"

namespace tovrin::native {
namespace {

using namespace testing;

// The hooks work in the media library's scale, where 32768 is full scale.
Frame scaled(Frame f) {
  for (auto& v : f) {
    v *= 32768.0f;
  }
  return f;
}

// Fields not set here, such as the gate and the test signal, keep the defaults of CaptureSettings.
CaptureSettings plain_settings() {
  CaptureSettings c;
  c.enabled = true;
  c.denoise = false;
  c.agc = false;
  c.compressor = 0;
  c.gain = 1.0f;
  c.click_filter = false;
  return c;
}

TEST(CaptureHook, UnsupportedCallsPassThroughUntouched) {
  struct Case {
    const char* name;
    int rate;
    int channels;  // 0: no initialise at all
    int frames;
    int capacity;
    bool enabled;
  };
  const Case cases[] = {
      {"before any initialise", 48000, 0, 480, 480, true},
      {"44.1 kHz", 44100, 1, 441, 441, true},
      {"two channels", 48000, 2, 480, 960, true},
      {"441 samples", 48000, 1, 441, 480, true},
      {"capacity below the frame", 48000, 1, 480, 479, true},
      {"no frames", 48000, 1, 0, 480, true},
      {"disabled", 48000, 1, 480, 480, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureHookState s;
    // Zero channels skips the initialise, so the first case must report a rate of 0 although its
    // row says 48000.
    if (c.channels) {
      capture_initialize(s, c.rate, c.channels);
    }
    CaptureSettings settings = plain_settings();
    settings.enabled = c.enabled;
    capture_configure(s, settings);
    Noise noise(-20.0f);
    // Room for the largest case, two channels of 480 samples. The whole buffer is compared
    // afterwards, so a write past the frame would show as well.
    std::vector<float> buffer(960);
    for (auto& v : buffer) {
      v = noise.sample() * 32768.0f;
    }
    std::vector<float> before = buffer;
    capture_process(s, c.frames, c.capacity, buffer.data());
    EXPECT_EQ(buffer, before);
    CaptureState state = capture_state(s);
    EXPECT_EQ(state.passed, 1u);
    EXPECT_EQ(state.frames, 0u);
    // A refused format is still recorded: 44.1 kHz counts as one initialise and reads back as
    // 44100, which lets the state explain why the audio passed through.
    EXPECT_EQ(state.initializes, c.channels ? 1u : 0u);
    EXPECT_EQ(state.rate, c.channels ? c.rate : 0);
    EXPECT_EQ(state.channels, c.channels);
  }
  CaptureHookState s;
  // A null buffer must not be read, yet the call still counts.
  capture_process(s, 480, 480, nullptr);
  EXPECT_EQ(capture_health(s).calls, 1u);
}

TEST(CaptureHook, TheTestSignalReplacesTheMicrophone) {
  CaptureHookState s;
  CaptureSettings settings = plain_settings();
  settings.test_signal = true;
  settings.enabled = false;
  capture_configure(s, settings);
  capture_initialize(s, 48000, 1);
  Frame mic = scaled(Noise(-10.0f).next());
  capture_process(s, 480, 480, mic.data());
  EXPECT_EQ(peak_of(mic.data(), kFrameSize), 0.0f);  // disabled: silence, never the microphone

  settings.enabled = true;
  capture_configure(s, settings);
  // The microphone stays loud throughout, so any of it leaking into the output would break the
  // near-silence expected in the pauses.
  Noise loud(-10.0f);
  std::vector<float> tone_peaks, pause_peaks;
  int crossings = 0;
  float last = 0;
  for (int f = 0; f < 400; ++f) {
    Frame x = scaled(loud.next());
    capture_process(s, 480, 480, x.data());
    float peak = peak_of(x.data(), kFrameSize) / 32768.0f;
    // The tone fills frames 0 to 199. Two frames on each side of the switch are skipped, so
    // start-up and the limiter's delay cannot blur the tone with the pause.
    if (f >= 2 && f < 198) {
      tone_peaks.push_back(peak);
      for (float v : x) {
        crossings += (last < 0) != (v < 0) ? 1 : 0;
        last = v;
      }
    } else if (f >= 202) {
      pause_peaks.push_back(peak);
    }
  }
  // 440 Hz for 2 s (full scale, held below the limiter's ceiling), then 2 s of silence.
  EXPECT_GT(*std::min_element(tone_peaks.begin(), tone_peaks.end()), 0.7f);
  EXPECT_LE(*std::max_element(tone_peaks.begin(), tone_peaks.end()), 0.8912509f);
  // A sine crosses zero twice per cycle. The 196 tone frames last 1.96 s, so 440 Hz gives about
  // 1725 crossings, and 1725 / 1.96 / 2 is 440.
  EXPECT_NEAR(crossings / (tone_peaks.size() * 0.01) / 2.0, 440.0, 5.0);
  EXPECT_LT(*std::max_element(pause_peaks.begin(), pause_peaks.end()), 1e-3f);
}

TEST(CaptureHook, SilentFramesCountRunsOfExactZerosEvenWhenDisabled) {
  CaptureHookState s;
  // The state is neither configured nor initialised here, so the silence count cannot depend on
  // the chain running.
  Frame zeros{};
  for (int i = 0; i < 3; ++i) {
    capture_process(s, 480, 480, zeros.data());
  }
  EXPECT_EQ(capture_health(s).silent_frames, 3u);
  Frame one{};
  // NaN is not an exact zero and so ends the run. Placing it in the last sample shows that the
  // whole frame is scanned.
  one[479] = std::numeric_limits<float>::quiet_NaN();
  capture_process(s, 480, 480, one.data());
  EXPECT_EQ(capture_health(s).silent_frames, 0u);
  capture_process(s, 480, 480, zeros.data());
  EXPECT_EQ(capture_health(s).silent_frames, 1u);
  EXPECT_EQ(capture_health(s).calls, 5u);
}

TEST(CaptureHook, PeakHoldIsReadAndCleared) {
  CaptureHookState s;
  capture_configure(s, plain_settings());
  capture_initialize(s, 48000, 1);
  Frame x{};
  x[10] = 0.5f * 32768.0f;
  capture_process(s, 480, 480, x.data());
  CaptureState first = capture_state(s);
  EXPECT_NEAR(first.in_peak_hold_db, -6.0206f, 1e-3f);
  EXPECT_NEAR(first.in_peak_db, -6.0206f, 1e-3f);
  // Reading the state has a side effect: the first read took the held peak and reset it to minus
  // infinity, while the frame counter is kept.
  CaptureState second = capture_state(s);
  EXPECT_EQ(second.in_peak_hold_db, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(second.frames, 1u);
  for (int i = 0; i < 10; ++i) {
    Frame zeros{};
    capture_process(s, 480, 480, zeros.data());
  }
  // The output level bottoms out at -90 dB, unlike the held input peak, which is minus infinity
  // when empty.
  EXPECT_EQ(capture_state(s).out_peak_db, -90.0f);
}

TEST(CaptureHook, SeedsAreAppliedOnceAtTheNextFrame) {
  struct Case {
    float seed;
    float applied;
  };
  // Seeds are clamped to -12 to 24 dB, and NaN becomes 0 dB.
  const Case cases[] = {{10.0f, 10.0f}, {30.0f, 24.0f}, {-20.0f, -12.0f}, {std::nanf(""), 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    CaptureHookState s;
    CaptureSettings settings = plain_settings();
    settings.target_level = true;
    settings.agc = true;
    capture_configure(s, settings);
    s.learning.store(false);
    capture_initialize(s, 48000, 1);
    Sine speech(300, -30.0f);
    Frame f = scaled(speech.next());
    capture_process(s, 480, 480, f.data());
    capture_seed_gain(s, c.seed);
    // A seed waits for the next frame. Until then the gain reads as empty, even though a frame has
    // already been processed.
    EXPECT_FALSE(capture_gain(s).has_value());
    for (int i = 0; i < 5; ++i) {
      Frame g = scaled(speech.next());
      capture_process(s, 480, 480, g.data());
      ASSERT_TRUE(capture_gain(s).has_value());
      EXPECT_FLOAT_EQ(*capture_gain(s), c.applied);  // learning is off: the gain stays put
    }
  }
}

TEST(CaptureChain, LevelControlBringsQuietSpeechToTheTarget) {
  CaptureHookState s;
  CaptureSettings settings = plain_settings();
  settings.target_level = true;
  settings.agc = true;
  settings.compressor = 1;
  capture_configure(s, settings);
  capture_initialize(s, 48000, 1);
  EXPECT_FALSE(capture_level_error(s).has_value());
  Sine speech(300, -36.0f);
  Noise quiet(-85.0f);
  float out_db = 0;
  for (int i = 0; i < 500; ++i) {
    // Phrases with pauses long enough for the noise floor to show.
    bool pause = i % 50 >= 40;
    Frame f = scaled(pause ? quiet.next() : speech.next());
    capture_process(s, 480, 480, f.data());
    // Only speech frames update out_db, so it ends with the level of frame 489, the last one
    // before the final pause.
    if (!pause) {
      Frame back = f;
      // frame_level_db expects 1.0 as full scale, so the copy is scaled back first.
      for (auto& v : back) {
        v /= 32768.0f;
      }
      out_db = frame_level_db(back.data(), kFrameSize);
    }
  }
  ASSERT_TRUE(capture_gain(s).has_value());
  // Speech at -36 dB needs 18 dB of gain to reach the -18 dB target.
  EXPECT_NEAR(*capture_gain(s), 18.0f, 0.5f);
  EXPECT_NEAR(out_db, -18.0f, 0.7f);
  ASSERT_TRUE(capture_level_error(s).has_value());
  EXPECT_NEAR(*capture_level_error(s), 0.0f, 0.01f);
}

TEST(CaptureChain, OutputNeverPassesTheLimiterCeiling) {
  CaptureHookState s;
  CaptureSettings settings = plain_settings();
  settings.gain = 4.0f;  // the manual gain with soft clip, then the limiter
  capture_configure(s, settings);
  capture_initialize(s, 48000, 1);
  // Levels are RMS, so this sine already peaks near 1.26 before the fourfold gain.
  Sine loud(200, -1.0f);
  float peak = 0;
  for (int i = 0; i < 50; ++i) {
    Frame f = scaled(loud.next());
    capture_process(s, 480, 480, f.data());
    peak = std::max(peak, peak_of(f.data(), kFrameSize));
  }
  // The ceiling of 0.8912509 is -1 dB, about 29204.5 in the hook's scale; the extra 0.05 allows
  // for float rounding.
  EXPECT_LE(peak, 0.8912509f * 32768.0f + 0.05f);
}

TEST(CaptureChain, TheGateClosesOnNoiseAndOpensForSpeechBursts) {
  CaptureHookState s;
  CaptureSettings settings = plain_settings();
  settings.denoise = true;
  settings.gate = true;
  settings.gate_threshold = 0.5f;
  settings.gate_hold_ms = 100;
  capture_configure(s, settings);
  capture_initialize(s, 48000, 1);
  Noise noise(-60.0f);
  // Returns how many frames were gated during this run alone, as the difference of a running
  // counter.
  auto run = [&](int frames, auto&& source) {
    std::uint64_t gated_before = capture_state(s).gated;
    for (int i = 0; i < frames; ++i) {
      Frame f = scaled(source());
      capture_process(s, 480, 480, f.data());
    }
    return capture_state(s).gated - gated_before;
  };
  // Three seconds of warm-up whose gated count is ignored; only the 100 frames after it must all
  // be gated.
  run(300, [&] { return noise.next(); });
  EXPECT_EQ(run(100, [&] { return noise.next(); }), 100u);
  // A voiced burst: a 150 Hz harmonic series well above the noise.
  std::uint64_t n = 0;
  std::uint64_t gated = run(100, [&] {
    Frame f = noise.next();
    for (auto& v : f) {
      double t = static_cast<double>(n++) / 48000.0;
      for (int h = 1; h <= 8; ++h) {
        v += static_cast<float>(0.05 / h * std::sin(2.0 * std::numbers::pi * 150.0 * h * t));
      }
    }
    return f;
  });
  // Opening takes a few voiced frames, so some of the burst may still be gated.
  EXPECT_LT(gated, 20u);
  // The gate stays open for its 100 ms hold, or 10 frames, after the last voiced run, so not all
  // 100 frames can be gated.
  EXPECT_EQ(run(100, [&] { return noise.next(); }) > 60u, true);
}

}  // namespace
}  // namespace tovrin::native
