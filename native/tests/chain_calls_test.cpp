// The capture and render chains driven as the application and the media library drive them:
// bridge calls through bridge_call_sync, audio through the six hook exports.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/src/bridge_calls.h"
#include "native/src/capture/capture_hook_state.h"
#include "native/tests/bridge_harness.h"
#include "native/tests/signals.h"

namespace tovrin::native {
namespace {

using namespace testing;

// Call ids are the table index plus one, so the first entry is 1; an unknown name gives -1.
int32_t id_of(std::string_view name) {
  for (int i = 0; i < kCallCount; ++i) {
    if (call_table()[static_cast<std::size_t>(i)].name == name) {
      return i + 1;
    }
  }
  return -1;
}

// T must be the type the call replies with, since the payload is decoded as T. Action 0 is
// success, and action 3 carries an error text that is shown on failure.
template <typename T>
T sync_result(std::string_view call, const Bytes& args = {}) {
  Bytes r = call_sync(id_of(call), args);
  EXPECT_EQ(action_of(r), 0) << call << ": " << (action_of(r) == 3 ? text_of(r) : "");
  return payload_of<T>(r);
}

// The whole reply must be one zero byte, meaning success with no payload.
void sync_void(std::string_view call, const Bytes& args = {}) {
  Bytes r = call_sync(id_of(call), args);
  EXPECT_EQ(r, Bytes{0}) << call << ": " << (action_of(r) == 3 ? text_of(r) : "");
}

// The exports take no state argument from the test: they work on the process-wide state that the
// bridge calls read, so frames fed here show up in later calls.
void feed(int frames, Noise& noise) {
  for (int i = 0; i < frames; ++i) {
    Frame f = noise.next();
    for (auto& v : f) {
      v *= 32768.0f;
    }
    tovrin_capture_process(nullptr, 480, 480, f.data());
  }
}

TEST(ChainCalls, EverySyncCallOfTheChainThroughTheExports) {
  // These first reads expect default values from shared state, so nothing may configure or feed
  // the capture chain earlier in the same process.
  EXPECT_EQ(sync_result<CaptureHealth>("capture_chain_health"), CaptureHealth{});
  EXPECT_FALSE(sync_result<std::optional<float>>("capture_chain_gain").has_value());
  EXPECT_EQ(sync_result<std::uint8_t>("capture_chain_strong_state"), 0);

  CaptureSettings settings;
  settings.enabled = true;
  settings.denoise = true;
  settings.agc = true;
  settings.compressor = 9;  // stored as 2
  settings.target_level = true;
  settings.click_filter = true;
  sync_void("capture_chain_configure", args_of(settings));
  // With learning off the seeded gain below stays exactly where it was put.
  sync_void("capture_chain_set_learning", args_of(false));
  tovrin_capture_installed();
  tovrin_capture_initialize(48000, 1);
  Noise noise(-40.0f);
  feed(10, noise);

  CaptureState state = sync_result<CaptureState>("capture_chain_state");
  EXPECT_TRUE(state.installed);
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.initializes, 1u);
  EXPECT_EQ(state.frames, 10u);
  EXPECT_EQ(state.rate, 48000);
  EXPECT_EQ(state.channels, 1);
  EXPECT_GT(state.in_peak_hold_db, -50.0f);
  // The previous state call already took the held peak, so a second read finds it empty.
  EXPECT_EQ(sync_result<CaptureState>("capture_chain_state").in_peak_hold_db, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(capture_hook_state().chain->compressor().mode(), 2);
  EXPECT_EQ(sync_result<CaptureHealth>("capture_chain_health").calls, 10u);

  sync_void("capture_chain_seed_gain", args_of(30.0f));
  // Ten frames have run with level control on, but a pending seed hides the gain until the next
  // frame applies it, clamped from 30 to 24 dB.
  EXPECT_FALSE(sync_result<std::optional<float>>("capture_chain_gain").has_value());
  feed(1, noise);
  EXPECT_EQ(sync_result<std::optional<float>>("capture_chain_gain"), std::optional<float>(24.0f));
  auto error = sync_result<std::optional<float>>("capture_chain_level_error");
  EXPECT_EQ(error, std::optional<float>(0.0f));  // no speech learned: nothing to say yet

  sync_void("capture_chain_strong_reset");
  EXPECT_EQ(sync_result<std::uint8_t>("capture_chain_strong_state"), 0);

  // A refused format leaves the samples alone and shows in the counters.
  tovrin_capture_initialize(44100, 1);
  Frame f{};
  f[3] = 1234.0f;
  Frame before = f;
  tovrin_capture_process(nullptr, 441, 480, f.data());
  EXPECT_EQ(f, before);
  state = sync_result<CaptureState>("capture_chain_state");
  EXPECT_EQ(state.rate, 44100);
  EXPECT_EQ(state.passed, 1u);

  sync_void("render_chain_configure", args_of(true, 30.0f));
  tovrin_render_installed();
  tovrin_render_initialize(48000, 2);
  float planes[960] = {};
  // Index 500 lies in the second half of the buffer, so the peak is found only if more than the
  // first 480 floats are measured.
  planes[500] = 20000.0f;
  tovrin_render_process(nullptr, 480, 960, planes);
  RenderState render = sync_result<RenderState>("render_chain_state");
  EXPECT_TRUE(render.installed);
  EXPECT_TRUE(render.enabled);
  EXPECT_EQ(render.boost_db, 24.0f);
  EXPECT_EQ(render.frames, 1u);
  EXPECT_EQ(render.channels, 2);
  // About -4.3 dB, the level before the 24 dB boost is applied.
  EXPECT_NEAR(render.in_peak_db, 20.0f * std::log10(20000.0f / 32768.0f), 1e-3f);

  EXPECT_TRUE(sync_result<bool>("render_record_start", args_of(0.1f)));
  // A second start is refused while a recording is running, and take returns nothing until it is
  // full.
  EXPECT_FALSE(sync_result<bool>("render_record_start", args_of(0.1f)));
  EXPECT_FALSE(sync_result<std::optional<RenderRecording>>("render_record_take").has_value());
  // 0.1 s at 48 kHz is 4800 samples, exactly ten blocks of 480. The recording holds one value per
  // sample time, although each block carries two channels.
  for (int i = 0; i < 10; ++i) {
    float block[960] = {};
    tovrin_render_process(nullptr, 480, 960, block);
  }
  auto recording = sync_result<std::optional<RenderRecording>>("render_record_take");
  ASSERT_TRUE(recording.has_value());
  EXPECT_EQ(recording->sample_rate, 48000);
  EXPECT_EQ(recording->samples.size(), 4800u);
}

TEST(ChainCalls, ConfigureStoresSanitisedGateSettings) {
  struct Case {
    float threshold, hold_ms;
    float stored_threshold;
    std::uint32_t stored_frames;
  };
  // The hold is stored in 10 ms frames: 305 ms is 30.5 and becomes 31, 304 ms becomes 30.
  // Thresholds are clamped to 0.1 to 0.95 and holds to 0 to 100 frames. Values that are not finite
  // fall back to 0.6 and 30, so minus infinity gives 30 rather than 0.
  const Case cases[] = {
      {0.5f, 305.0f, 0.5f, 31},  // halves round away from zero
      {0.05f, 304.0f, 0.1f, 30},       {2.0f, 5000.0f, 0.95f, 100}, {std::nanf(""), std::nanf(""), 0.6f, 30},
      {INFINITY, -INFINITY, 0.6f, 30}, {0.7f, -20.0f, 0.7f, 0},
  };
  for (const auto& c : cases) {
    CaptureSettings settings;
    settings.enabled = true;
    settings.gate = true;
    settings.gate_threshold = c.threshold;
    settings.gate_hold_ms = c.hold_ms;
    sync_void("capture_chain_configure", args_of(settings));
    EXPECT_EQ(capture_hook_state().gate_threshold.load(), c.stored_threshold) << c.threshold;
    EXPECT_EQ(capture_hook_state().gate_hold_frames.load(), c.stored_frames) << c.hold_ms;
  }
  // Puts the defaults back, because the settings live in process-wide state and would carry over
  // into later tests.
  sync_void("capture_chain_configure", args_of(CaptureSettings{}));
}

}  // namespace
}  // namespace tovrin::native
