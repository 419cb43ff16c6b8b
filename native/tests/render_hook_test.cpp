/*
 * Drives the render hook with generated sines and checks the samples it leaves in the buffer as
 * well as the state it reports. A RenderHookState is initialised with a rate and channel count,
 * configured with a switch and a boost, and then given one 10 ms block per call, which it changes
 * in place or passes untouched. The recorder inside that state is armed separately, fills from the
 * processed blocks, and is emptied by a take.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "native/src/capture/render_hook.h"
#include "native/tests/signals.h"

namespace tovrin::native {
namespace {

using namespace testing;

// Builds one block as the hook receives it: all of the left channel, then all of the right, not
// interleaved. Only the first n samples of each generated frame are used, so n must not exceed the
// length of a Frame.
std::vector<float> planar_sine(Sine& left, Sine* right, std::size_t n) {
  std::vector<float> out;
  Frame l = left.next();
  out.insert(out.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
  if (right) {
    Frame r = right->next();
    out.insert(out.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (auto& v : out) {
    // The hook works on floats in the 16-bit range, so full scale is 32768 and not 1.
    v *= 32768.0f;
  }
  return out;
}

TEST(RenderHook, StereoIsPlanarAndLimitedTogether) {
  RenderHookState s;
  render_initialize(s, 48000, 2);
  render_configure(s, true, 0.0f);
  Sine quiet(500, -90.0f);
  Sine loud(500, -20.0f);
  std::vector<float> out;
  for (int i = 0; i < 3; ++i) {
    out = planar_sine(quiet, &loud, 480);
    // The frame count is per channel, while the capacity covers the whole buffer: 2 × 480 = 960.
    render_process(s, 480, 960, out.data());
  }
  EXPECT_LT(peak_of(out.data(), 480), 2.0f);           // channel 1: the quiet one
  EXPECT_GT(peak_of(out.data() + 480, 480), 3000.0f);  // channel 2 starts at value 480
  EXPECT_EQ(render_state(s).frames, 3u);
}

TEST(RenderHook, TheBoostRampsByAtMost09DbPerFrameFromZero) {
  RenderHookState s;
  render_initialize(s, 48000, 1);
  render_configure(s, true, 18.0f);
  Sine sine(300, -40.0f);
  // 18 dB in steps of 0.9 dB takes 20 blocks. The 21st shows that the gain then holds.
  for (int i = 1; i <= 21; ++i) {
    auto f = planar_sine(sine, nullptr, 480);
    render_process(s, 480, 480, f.data());
    EXPECT_NEAR(s.current_gain_db, std::min(0.9f * static_cast<float>(i), 18.0f), 1e-4f) << i;
  }
  render_configure(s, false, 18.0f);
  auto f = planar_sine(sine, nullptr, 480);
  render_process(s, 480, 480, f.data());
  render_configure(s, true, 18.0f);
  render_process(s, 480, 480, f.data());
  EXPECT_NEAR(s.current_gain_db, 0.9f, 1e-4f);  // one disabled call: start again from 0 dB
}

TEST(RenderHook, ABoostedFullScaleSineStaysUnderTheCeiling) {
  for (int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    RenderHookState s;
    render_initialize(s, rate, 1);
    render_configure(s, true, 18.0f);
    // A block is 10 ms: 160, 320 or 480 samples.
    std::size_t n = static_cast<std::size_t>(rate / 100);
    // The generator runs at 48 kHz, so the frequency is scaled to come out as 300 Hz at the tested
    // rate: at 16 kHz it is asked for 900.
    Sine sine(300.0f * 48000.0f / static_cast<float>(rate), -3.0f);
    float peak = 0;
    for (int i = 0; i < 40; ++i) {
      auto f = planar_sine(sine, nullptr, n);
      render_process(s, static_cast<int>(n), static_cast<int>(n), f.data());
      peak = std::max(peak, peak_of(f.data(), n));
    }
    // 0.8912509 is -1 dB, a ceiling of about 29204.5 in 16-bit range. The extra 0.05 allows for
    // float rounding.
    EXPECT_LE(peak, 0.8912509f * 32768.0f + 0.05f);
    RenderState state = render_state(s);
    EXPECT_EQ(state.limited, 40u);
    EXPECT_EQ(state.rate, rate);
  }
}

TEST(RenderHook, UnsupportedCallsPassThrough) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    int frames;
    int capacity;
    bool enabled;
  };
  const Case cases[] = {
      {"44.1 kHz", 44100, 1, 441, 441, true},
      {"three channels", 48000, 3, 480, 1440, true},
      {"wrong size", 48000, 1, 479, 480, true},
      {"short capacity", 48000, 1, 480, 479, true},
      {"stereo in a mono-sized buffer", 48000, 2, 480, 480, true},
      {"disabled", 48000, 1, 480, 480, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderHookState s;
    render_initialize(s, c.rate, c.channels);
    render_configure(s, c.enabled, 6.0f);
    // 1440 values cover the largest capacity in the table, three channels of 480, so each case has
    // real memory behind the size it states.
    std::vector<float> buffer(1440, 1234.0f);
    std::vector<float> before = buffer;
    render_process(s, c.frames, c.capacity, buffer.data());
    EXPECT_EQ(buffer, before);
    RenderState state = render_state(s);
    EXPECT_EQ(state.passed, 1u);
    // The format is reported as given even when the hook can't process it.
    EXPECT_EQ(state.rate, c.rate);
    EXPECT_EQ(state.channels, c.channels);
  }
  RenderHookState fresh;
  float x[480] = {};
  render_configure(fresh, true, 6.0f);
  render_process(fresh, 480, 480, x);
  EXPECT_EQ(render_state(fresh).passed, 1u);  // before any initialise
}

TEST(RenderHook, ConfigureClampsTheBoost) {
  RenderHookState s;
  EXPECT_EQ(render_state(s).boost_db, 18.0f);
  struct Case {
    float in, stored;
  };
  // Finite values are clamped to 0..24 dB. NaN and infinity fall back to the default of 18, so
  // infinity does not become 24.
  for (Case c : {Case{30, 24}, Case{-3, 0}, Case{std::nanf(""), 18}, Case{INFINITY, 18}, Case{7.5f, 7.5f}}) {
    render_configure(s, true, c.in);
    EXPECT_EQ(render_state(s).boost_db, c.stored) << c.in;
  }
}

TEST(RenderRecording, StartClampsTheLengthAndRefusesWhileArmed) {
  struct Case {
    float seconds;
    std::size_t samples;
  };
  // Room is reserved at 48000 samples a second. NaN gives 10 s, 500 is cut to 120 s, and 0 is
  // raised to 0.1 s, which is 4800 samples.
  for (Case c : {Case{std::nanf(""), 480000}, Case{500.0f, 5760000}, Case{0.0f, 4800}, Case{1.5f, 72000}}) {
    RenderRecorder r;
    EXPECT_TRUE(render_record_start(r, c.seconds)) << c.seconds;
    EXPECT_EQ(r.capacity, c.samples) << c.seconds;
    EXPECT_FALSE(render_record_start(r, 1.0f));  // armed: busy
    EXPECT_FALSE(render_record_take(r).has_value());
  }
}

TEST(RenderRecording, TheHookFillsItAndTakeHandsItOverOnce) {
  RenderHookState s;
  render_initialize(s, 16000, 1);
  render_configure(s, true, 0.0f);
  ASSERT_TRUE(render_record_start(s.recorder, 10.0f));
  Sine sine(300, -20.0f);
  // 999 blocks of 160 make 159840 samples, one block short of the 160000 that 10 s needs at 16
  // kHz.
  for (int i = 0; i < 999; ++i) {
    auto f = planar_sine(sine, nullptr, 160);
    render_process(s, 160, 160, f.data());
  }
  EXPECT_FALSE(render_record_take(s.recorder).has_value());  // 9.99 s: not finished yet
  auto f = planar_sine(sine, nullptr, 160);
  render_process(s, 160, 160, f.data());
  auto taken = render_record_take(s.recorder);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->sample_rate, 16000);
  // The recording ends by time at the actual rate, not when the 480000 reserved samples are full.
  EXPECT_EQ(taken->samples.size(), 160000u);  // the buffer was sized for 48 kHz
  // What was recorded is the limiter's output, normalised; it is 48 samples late.
  EXPECT_EQ(taken->samples[10], 0.0f);
  // Skips the limiter's 48 samples of delay. A peak below 1 shows the samples were scaled back
  // from the 16-bit range.
  EXPECT_GT(peak_of(taken->samples.data() + 48, 100), 0.1f);
  EXPECT_LT(peak_of(taken->samples.data() + 48, 100), 1.0f);
  EXPECT_FALSE(render_record_take(s.recorder).has_value());
}

TEST(RenderRecording, AnInitialiseEndsItEarlyAndANewStartDiscardsIt) {
  RenderHookState s;
  render_initialize(s, 48000, 2);
  render_configure(s, true, 0.0f);
  ASSERT_TRUE(render_record_start(s.recorder, 5.0f));
  Sine left(300, -20.0f);
  Sine right(300, -20.0f);
  for (int i = 0; i < 3; ++i) {
    auto f = planar_sine(left, &right, 480);
    render_process(s, 480, 960, f.data());
  }
  render_initialize(s, 48000, 2);
  // 2 is the state of a finished recording that nobody has taken. Initialising ends it because the
  // format may change, and one recording has one sample rate.
  EXPECT_EQ(s.recorder.state.load(), 2);
  EXPECT_TRUE(render_record_start(s.recorder, 1.0f));  // discards the finished one
  // The new recording is armed and not finished, and the discarded one must not be handed out in
  // its place.
  EXPECT_FALSE(render_record_take(s.recorder).has_value());
  render_initialize(s, 48000, 2);
  auto taken = render_record_take(s.recorder);
  ASSERT_TRUE(taken.has_value());
  // No block came between the start and the initialise. An empty result shows that nothing of the
  // three earlier blocks remains.
  EXPECT_TRUE(taken->samples.empty());
}

}  // namespace
}  // namespace tovrin::native
