#pragma once

// The playback side: a make-up gain and the look-ahead limiter on the mixed call audio, and
// the hook's share of the one-shot render recording.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "native/src/bridge_records.h"
#include "native/src/capture/dynamics.h"

namespace tovrin::native {

/// The one-shot recording of what the render hook plays. States: 0 idle, 1 armed or
/// recording, 2 finished, 3 held by one bridge call. The state changes only by compare and
/// exchange or from 3 by its holder, so the hook (which writes only in state 1) and the bridge
/// calls never touch the buffer at once.
struct RenderRecorder {
  std::atomic<std::uint8_t> state{0};
  std::unique_ptr<float[]> buffer;
  std::size_t capacity = 0;
  float seconds = 0;
  std::int32_t rate = 0;
  std::size_t target = 0;
  std::size_t written = 0;
};

struct RenderHookState {
  std::atomic<bool> installed{false};
  std::atomic<bool> enabled{false};
  std::atomic<float> boost_db{18.0f};
  std::atomic<std::uint64_t> initializes{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> passed{0};
  std::atomic<std::uint64_t> limited{0};
  std::atomic<std::int32_t> rate{0};
  std::atomic<std::int32_t> channels{0};
  std::atomic<float> in_peak{0};
  std::atomic<float> out_peak{0};
  // Render thread only.
  bool valid = false;
  std::size_t frame_size = 0;
  std::size_t channel_count = 0;
  Limiter limiter;
  float current_gain_db = 0;
  bool primed = false;
  float planes[2][480] = {};

  RenderRecorder recorder;
};

RenderHookState& render_hook_state();

void render_installed(RenderHookState& s);
void render_initialize(RenderHookState& s, std::int32_t sample_rate, std::int32_t channels);
void render_process(RenderHookState& s, std::int32_t frames, std::int32_t capacity, float* samples);
void render_configure(RenderHookState& s, bool enabled, float boost_db);
RenderState render_state(RenderHookState& s);
/// Arms the recording for `seconds` (10 when not finite, clamped to 0.1..120); false when one is
/// armed or being changed. A finished recording still waiting is discarded first.
bool render_record_start(RenderRecorder& r, float seconds);
/// The finished recording, once; none when nothing has finished.
std::optional<RenderRecording> render_record_take(RenderRecorder& r);

}  // namespace tovrin::native
