#include <gtest/gtest.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "native/src/capture/click_filter.h"
#include "native/src/capture/dynamics.h"
#include "native/src/capture/gate.h"
#include "native/src/capture/level_stages.h"
#include "native/src/capture/standard_filter.h"
#include "native/tests/signals.h"

namespace tovrin::native {
namespace {

using namespace testing;

// The suppressor hears the 16-bit frame that rounding each sample to the nearest (halves to
// even), saturating, and muting what is not a number gives; both entries make the same one.
TEST(StandardFilter, FeedsTheSuppressorTheNearest16BitSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {0.5f,      1.5f,   2.5f, -0.5f, -1.5f, -2.5f, 32767.4f, 32767.5f, 40000.0f,
                       -32768.5f, -1e30f, nan,  inf,   -inf,  -0.0f, 1e-40f,   123.49f,  -123.51f};
  StandardFilter filter;
  StandardFilter normalised;
  SpeexPreprocessState* reference = speex_preprocess_state_init(static_cast<int>(kFrameSize), 48000);
  int on = 1;
  int off = 0;
  speex_preprocess_ctl(reference, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(reference, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(reference, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  Noise noise(-12.0f);
  for (int f = 0; f < 20; ++f) {
    std::vector<float> in(kFrameSize);
    for (std::size_t i = 0; i < kFrameSize; ++i) {
      in[i] = i % 7 == 0 ? odd[(i / 7 + static_cast<std::size_t>(f)) % std::size(odd)] : noise.sample() * 32768.0f;
    }
    std::vector<spx_int16_t> pcm(kFrameSize);
    for (std::size_t i = 0; i < kFrameSize; ++i) {
      const float v = std::nearbyint(in[i]);
      pcm[i] = static_cast<spx_int16_t>(std::isfinite(v) ? std::clamp(v, -32768.0f, 32767.0f) : 0.0f);
    }
    speex_preprocess_run(reference, pcm.data());
    std::vector<float> out(kFrameSize);
    filter.process(in.data(), out.data());
    std::vector<float> scaled(kFrameSize);
    std::transform(in.begin(), in.end(), scaled.begin(), [](float v) { return v / 32768.0f; });
    std::vector<float> outNormalised(kFrameSize);
    normalised.process_normalised(scaled.data(), outNormalised.data());
    for (std::size_t i = 0; i < kFrameSize; ++i) {
      ASSERT_EQ(out[i], static_cast<float>(pcm[i])) << "frame " << f << " sample " << i;
      ASSERT_EQ(outNormalised[i], static_cast<float>(pcm[i]) / 32768.0f) << "frame " << f << " sample " << i;
    }
  }
  speex_preprocess_state_destroy(reference);
}

TEST(Limiter, APeakLeavesAtTheCeilingOneMillisecondLate) {
  for (int rate : {48000, 16000}) {
    Limiter limiter(rate);
    std::vector<float> x(480, 0.0f);
    x[100] = 1.0f;
    limiter.process(x.data(), nullptr, x.size());
    float peak = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::fabs(x[i]) > peak) {
        peak = std::fabs(x[i]);
        at = i;
      }
    }
    EXPECT_EQ(at, 148u);
    EXPECT_LE(peak, Limiter::kCeiling + 1e-6f);
    EXPECT_GT(peak, Limiter::kCeiling - 1e-3f);
  }
}

TEST(Limiter, LinkedChannelsShareOneGain) {
  Limiter limiter;
  Frame left{};
  Frame right{};
  left.fill(0.2f);
  right.fill(0.2f);
  left[10] = 1.0f;  // only the left channel peaks
  limiter.process(left.data(), right.data(), kFrameSize);
  EXPECT_FLOAT_EQ(left[58] / 1.0f, right[58] / 0.2f);
  EXPECT_LT(right[58], 0.2f);
}

TEST(Limiter, AFullScaleSineNeverExceedsTheCeiling) {
  Limiter limiter;
  Sine sine(1000, 0.0f);  // peaks at 1.41, clipped by nothing before the limiter
  float peak = 0;
  for (int f = 0; f < 50; ++f) {
    Frame x = sine.next();
    limiter.process(x.data(), nullptr, kFrameSize);
    peak = std::max(peak, peak_of(x.data(), kFrameSize));
  }
  EXPECT_LE(peak, Limiter::kCeiling + 1e-6f);
}

// Feeds one frame per probability; each frame carries its index so the output order shows.
std::vector<std::pair<int, bool>> run_gate(Gate& gate, const std::vector<float>& ps) {
  std::vector<std::pair<int, bool>> out;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    Frame f;
    f.fill(static_cast<float>(i + 1));
    bool open = gate.process(f.data(), ps[i]);
    out.emplace_back(static_cast<int>(f[0]), open);
  }
  return out;
}

TEST(Gate, OpensAfterThreeVoicedFramesAndLetsTheirStartThrough) {
  Gate gate;
  gate.reset(true, 0.6f, 30, 3);
  EXPECT_EQ(gate.lookahead(), 2u);
  auto out = run_gate(gate, {0, 0, 0.9f, 0.9f, 0.9f, 0, 0});
  // Frame 3 (the first voiced) leaves two frames later, open only because frame 5 opened it.
  EXPECT_EQ(out[4], std::make_pair(3, true));
  EXPECT_EQ(out[5], std::make_pair(4, true));
  EXPECT_EQ(out[6], std::make_pair(5, true));
  EXPECT_EQ(out[2], std::make_pair(1, false));
  EXPECT_EQ(out[3], std::make_pair(2, false));
}

TEST(Gate, TwoVoicedFramesOrNaNNeverOpen) {
  Gate gate;
  gate.reset(true, 0.6f, 30, 3);
  auto out = run_gate(gate, {0.9f, 0.9f, 0, std::numeric_limits<float>::quiet_NaN(), 0.9f, 0.9f, 0, 0, 0});
  for (auto [frame, open] : out) {
    EXPECT_FALSE(open) << frame;
  }
}

TEST(Gate, HoldsForTheHoldTimeAfterTheLastVoicedRun) {
  Gate gate;
  gate.reset(true, 0.6f, 30, 3);
  std::vector<float> ps = {0.9f, 0.9f, 0.9f, 0.9f};
  ps.resize(ps.size() + 40, 0.0f);
  auto out = run_gate(gate, ps);
  // Results by input frame: frame 4 is the last opening, then 30 held frames; output is two late.
  int open_count = 0;
  for (auto [frame, open] : out) {
    open_count += open ? 1 : 0;
  }
  EXPECT_EQ(open_count, 4 + 30);
  EXPECT_TRUE(out[2 + 4 + 30 - 1].second);
  EXPECT_FALSE(out[2 + 4 + 30].second);
}

TEST(Gate, OffPassesEverythingUndelayed) {
  Gate gate;
  gate.reset(false, 0.6f, 30, 3);
  auto out = run_gate(gate, {0, 0, 0});
  EXPECT_EQ(out[0], std::make_pair(1, true));
  EXPECT_EQ(out[2], std::make_pair(3, true));
}

TEST(GateFade, OpeningRampsToOneIn96Samples) {
  GateFade fade;
  Frame f;
  f.fill(1.0f);
  fade.process(f.data(), false);  // closing ramps down
  EXPECT_EQ(fade.fade(), 0.0f);
  f.fill(1.0f);
  fade.process(f.data(), false);
  EXPECT_EQ(peak_of(f.data(), kFrameSize), 0.0f);
  f.fill(1.0f);
  fade.process(f.data(), true);
  EXPECT_LT(f[94], 1.0f);
  EXPECT_EQ(f[95], 1.0f);
  EXPECT_EQ(f[479], 1.0f);
}

struct ClickCase {
  const char* name;
  float p;            // voice probability of the click frame
  int voiced_before;  // frames since the last voiced frame before the click (0: none)
  bool ducked;
};

TEST(ClickFilter, DucksAKeyClickOnlyOutsideSpeech) {
  const ClickCase cases[] = {
      {"in silence", 0.0f, 0, true},
      {"while voiced", 0.9f, 0, false},
      {"19 frames after a voiced frame", 0.0f, 19, false},
      {"21 frames after a voiced frame", 0.0f, 21, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClickFilter filter;
    Noise floor(-70.0f);
    for (int i = 0; i < 30; ++i) {
      Frame f = floor.next();
      filter.process(f.data(), 0.0f);
    }
    if (c.voiced_before > 0) {
      Frame f = floor.next();
      filter.process(f.data(), 0.9f);
      for (int i = 1; i < c.voiced_before; ++i) {
        Frame g = floor.next();
        filter.process(g.data(), 0.0f);
      }
    }
    Frame in = floor.next();
    Noise click(-10.0f, 7);
    for (int i = 96; i < 144; ++i) {
      in[i] = click.sample();  // block 2: far above the mean, block 3 drops back
    }
    Frame out = in;
    filter.process(out.data(), c.p);
    // After the 16-sample fall the click's block and the following 8 ms are 18 dB down.
    float ratio = out[130] / in[130];
    if (c.ducked) {
      EXPECT_NEAR(ratio, 0.12589254f, 1e-4f);
      EXPECT_NEAR(out[96 + 383] / in[96 + 383], 0.12589254f, 1e-4f);
    } else {
      EXPECT_FLOAT_EQ(ratio, 1.0f);
    }
  }
}

TEST(Compressor, ModeZeroPassesAndSwitchingToItResetsTheGain) {
  Compressor comp;
  comp.set_mode(1);
  comp.set_threshold_db(-24.0f);
  Sine sine(300, -6.0f);
  for (int i = 0; i < 100; ++i) {
    Frame f = sine.next();
    comp.process(f.data(), kFrameSize);
  }
  // 3:1 above -24 dB: an 18 dB excess settles at -12 dB.
  EXPECT_NEAR(comp.gain_db(), -12.0f, 0.5f);
  comp.set_mode(0);
  EXPECT_EQ(comp.gain_db(), 0.0f);
  Frame f = sine.next();
  Frame before = f;
  comp.process(f.data(), kFrameSize);
  EXPECT_EQ(f, before);
}

TEST(Compressor, SixToOneCompressesHarder) {
  Compressor comp;
  comp.set_mode(2);
  comp.set_threshold_db(-24.0f);
  Sine sine(300, -6.0f);
  for (int i = 0; i < 100; ++i) {
    Frame f = sine.next();
    comp.process(f.data(), kFrameSize);
  }
  EXPECT_NEAR(comp.gain_db(), -15.0f, 0.5f);
}

TEST(ManualGain, SoftClipApproachesFullScaleWithoutReachingIt) {
  std::vector<float> x = {0.1f, -0.2f, 0.6f, -1.0f};
  apply_manual_gain(x.data(), x.size(), 2.0f);
  EXPECT_FLOAT_EQ(x[0], 0.2f);
  EXPECT_FLOAT_EQ(x[1], -0.4f);
  EXPECT_NEAR(x[2], 0.5f + 0.5f * (1.0f - std::exp(-2.0f * 0.7f)), 1e-6f);
  EXPECT_NEAR(x[3], -(0.5f + 0.5f * (1.0f - std::exp(-3.0f))), 1e-6f);
  EXPECT_GT(x[3], -1.0f);
}

// Speech frames at `speech_db` with a quiet frame every fifth, so the noise floor stays down.
struct LevelScene {
  Sine speech{440, -40.0f};
  Noise quiet{-85.0f};
  int n = 0;
  Frame next(float speech_db) {
    speech.set_level(speech_db);
    return (++n % 5 == 0) ? quiet.next() : speech.next();
  }
};

TEST(LevelControl, ZerosAreNeverSpeech) {
  LevelControl level;
  Frame zeros{};
  EXPECT_EQ(frame_level_db(zeros.data(), kFrameSize), -90.0f);
  for (int i = 0; i < 100; ++i) {
    level.process(zeros.data(), false, 1.0f, -18.0f);
  }
  EXPECT_FALSE(level.has_estimate());
  EXPECT_EQ(level.gain_db(), 0.0f);
}

TEST(LevelControl, SlewsFastWhileLearningAndSlowAfterwards) {
  LevelControl level;
  level.seed(22.0f);  // converged for speech at -40 dBFS and a -18 dB target
  LevelScene scene;
  for (int i = 0; i < 500; ++i) {
    Frame f = scene.next(-40.0f);
    level.process(f.data(), false, 1.0f, -18.0f);
  }
  EXPECT_NEAR(level.gain_db(), 22.0f, 0.5f);
  // A lasting jump of 30 dB: slow steps at first, the fast rate once 2 s of big error passed.
  std::vector<float> steps;
  for (int i = 0; i < 400; ++i) {
    Frame f = scene.next(-10.0f);
    float before = level.gain_db();
    level.process(f.data(), false, 1.0f, -18.0f);
    if (scene.n % 5 != 0) {
      steps.push_back(level.gain_db() - before);
    }
  }
  EXPECT_NEAR(steps[20], -0.03f, 1e-4f);
  EXPECT_NEAR(steps[150], -0.03f, 1e-4f);
  EXPECT_NEAR(steps[250], -0.12f, 1e-4f);
}

TEST(LevelControl, NeverLiftsTheNoiseFloorAboveMinus55) {
  struct Case {
    float floor_db;
    float max_gain_db;
  };
  for (Case c : {Case{-50.0f, 0.0f}, Case{-70.0f, 15.0f}}) {
    SCOPED_TRACE(c.floor_db);
    LevelControl level;
    Noise noise(c.floor_db);
    Sine speech(300, c.floor_db + 10.0f);
    float highest = -100;
    for (int i = 0; i < 800; ++i) {
      Frame f = i % 3 == 0 ? noise.next() : speech.next();
      level.process(f.data(), false, 1.0f, -18.0f);
      highest = std::max(highest, level.gain_db());
      // The cap follows the measured floor, which wanders a few tenths of a dB with the noise.
      ASSERT_LE(level.gain_db(), std::max(-55.0f - level.noise_floor_db(), 0.0f) + 0.13f) << i;
    }
    EXPECT_LE(highest, c.max_gain_db + 0.6f);
    EXPECT_GT(highest, c.max_gain_db - 1.5f);
  }
}

TEST(LevelStages, FrozenWhenLearningIsOff) {
  LevelControl level;
  LevelDetector detector;
  LevelScene scene;
  for (int i = 0; i < 300; ++i) {
    Frame f = scene.next(-35.0f);
    // With learning clear the chain asks for voice and passes p = 0.
    level.process(f.data(), true, 0.0f, -18.0f);
    detector.process(f.data(), true, 1.0f, true);
  }
  EXPECT_EQ(level.gain_db(), 0.0f);
  EXPECT_EQ(detector.gain_db(), 0.0f);
}

TEST(LevelDetector, RaisesQuietSpeechTowardMinus20) {
  LevelDetector detector;
  Sine speech(300, -32.0f);
  Noise noise(-75.0f);
  for (int i = 0; i < 1000; ++i) {
    // Two-second phrases whose level moves with the syllables (4 Hz), then short pauses.
    speech.set_level(-32.0f + 6.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * i / 25.0)));
    Frame f = i % 230 < 200 ? speech.next() : noise.next();
    detector.process(f.data(), false, 1.0f, false);
  }
  EXPECT_GT(detector.gain_db(), 3.0f);
  EXPECT_LE(detector.gain_db(), 12.0f);
}

}  // namespace
}  // namespace tovrin::native
