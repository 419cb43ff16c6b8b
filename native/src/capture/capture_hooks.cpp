/*
 * Runs the media library's microphone frames through the capture chain and lets application
 * threads steer and watch it. Settings travel as atomics: capture_configure stores them, the hook
 * copies them into a ChainSettings for each processed frame, and Chain::apply works out what
 * changed. Meters and counters travel back the same way. Initialise decides whether there is a
 * chain at all, which takes 48 kHz mono. Without one, or while disabled, frames pass untouched, or
 * silenced under the test signal.
 */
#include <bit>
#include <cmath>
#include <numbers>

#include "native/src/bridge_api.h"
#include "native/src/call_bodies.h"
#include "native/src/capture/capture_hook_state.h"

namespace tovrin::native {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Kept per thread and not per chain: a chain rebuilt on the same audio thread is not warmed up
// again, while a new thread does it at its first processed frame.
thread_local bool t_warmed_up = false;

// The gate values are read only with the gate on. With it off they stay at their defaults, which
// Chain neither clamps nor compares.
ChainSettings snapshot(const CaptureHookState& s) {
  ChainSettings c;
  c.gate = s.gate.load(kRelaxed);
  if (c.gate) {
    c.gate_threshold = s.gate_threshold.load(kRelaxed);
    c.gate_hold_frames = s.gate_hold_frames.load(kRelaxed);
  }
  c.gate_open_run = 3;
  c.gain = s.gain.load(kRelaxed);
  c.denoise = s.denoise.load(kRelaxed);
  c.agc = s.agc.load(kRelaxed);
  c.target_level = s.target_level.load(kRelaxed);
  c.learning = s.learning.load(kRelaxed);
  c.click_filter = s.click_filter.load(kRelaxed);
  c.strong = s.strong.load(kRelaxed);
  std::uint8_t mode = s.compressor.load(kRelaxed);
  c.compressor = mode == 0 || mode == 2 ? mode : 1;
  return c;
}

// Two seconds of a 440 Hz tone, then two of silence, at 48 kHz. The phase is reduced in integers,
// so it does not drift as p grows: p = 150 gives 66000 % 48000 = 18000, or 0.375 of a turn, and a
// sample of about 0.707.
float test_signal_sample(std::uint64_t p) {
  std::uint64_t cycle = p % 192000;
  if (cycle >= 96000) {
    return 0.0f;
  }
  double phase = static_cast<double>((cycle * 440) % 48000) / 48000.0;
  return static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
}

// The float is kept as its bits. A failed exchange reloads current, so a peak that meets a
// reader's clear is tried again and lands in the new period, while a larger value already there
// ends the loop.
void raise_hold(CaptureHookState& s, float peak) {
  std::uint32_t current = s.in_peak_hold.load(kRelaxed);
  while (std::bit_cast<float>(current) < peak &&
         !s.in_peak_hold.compare_exchange_weak(current, std::bit_cast<std::uint32_t>(peak), kRelaxed)) {
  }
}

float finite_or(float v, float fallback) {
  return std::isfinite(v) ? v : fallback;
}

}  // namespace

CaptureHookState& capture_hook_state() {
  static CaptureHookState* state = new CaptureHookState;
  return *state;
}

void capture_installed(CaptureHookState& s) {
  s.installed.store(true, kRelaxed);
}

void capture_initialize(CaptureHookState& s, std::int32_t sample_rate, std::int32_t channels) {
  s.initializes.fetch_add(1, kRelaxed);
  s.rate.store(sample_rate, kRelaxed);
  s.channels.store(channels, kRelaxed);
  // Built before the old chain is touched: if the allocation throws, the old chain still owns its
  // link and releases it when it is destroyed.
  std::unique_ptr<Chain> next;
  if (sample_rate == 48000 && channels == 1) {
    next = std::make_unique<Chain>(snapshot(s));
  }
  Chain* old = s.chain.get();
  if (old && next) {
    if (old->applied().target_level) {
      next->level_control() = old->level_control();
    }
    // The link moves to the new chain. Without the null, the old chain's destructor would release
    // it while the new one still uses it.
    next->strong_link() = old->strong_link();
    old->strong_link() = nullptr;
  }
  if (!next && old && old->strong_link()) {
    StrongLink* link = old->strong_link();
    old->strong_link() = nullptr;
    StrongLink* empty = nullptr;
    // No new chain can take the link, so it is parked in the slot if that is empty. If another
    // link already sits there, this one is released, as nothing would own it.
    if (!s.strong_control.detached_slot.compare_exchange_strong(empty, link)) {
      release_link(link);
    }
    std::uint8_t running = static_cast<std::uint8_t>(StrongState::Running);
    s.strong_control.state.compare_exchange_strong(running, static_cast<std::uint8_t>(StrongState::Ready));
  }
  s.chain = std::move(next);
}

void capture_process(CaptureHookState& s, std::int32_t frames, std::int32_t capacity, float* samples) {
  if (!samples) {
    s.passed.fetch_add(1, kRelaxed);
    return;
  }
  if (frames <= 0 || capacity < frames) {
    std::int32_t n = std::min(frames, capacity);
    if (s.test_signal.load(kRelaxed) && n > 0) {
      std::fill(samples, samples + n, 0.0f);
    }
    s.passed.fetch_add(1, kRelaxed);
    return;
  }
  std::size_t n = static_cast<std::size_t>(frames);
  bool all_zero = true;
  for (std::size_t i = 0; i < n; ++i) {
    // The negated equality makes NaN count as sound. The counter holds the current run of silent
    // frames, kept up even while the chain is disabled, and one non-zero sample ends it.
    if (!(samples[i] == 0.0f)) {
      all_zero = false;
      break;
    }
  }
  if (all_zero) {
    s.silent_frames.fetch_add(1, kRelaxed);
  } else {
    s.silent_frames.store(0, kRelaxed);
  }

  bool enabled = s.enabled.load(kRelaxed);
  bool test = s.test_signal.load(kRelaxed);
  Chain* chain = s.chain.get();
  if (!chain || n != kFrameSize || !enabled) {
    if (test) {
      std::fill(samples, samples + n, 0.0f);  // the real microphone never passes under the test signal
    }
    s.passed.fetch_add(1, kRelaxed);
    return;
  }

  float frame[kFrameSize];
  if (test) {
    for (std::size_t i = 0; i < kFrameSize; ++i) {
      frame[i] = test_signal_sample(s.test_position++);
    }
  } else {
    for (std::size_t i = 0; i < kFrameSize; ++i) {
      // Exact: a power of two. v - v is 0 only for a finite v, which stays; the rest becomes 0.
      float v = samples[i] * (1.0f / 32768.0f);
      frame[i] = v - v == 0.0f ? v : 0.0f;
    }
  }
  float in_peak = peak_of(frame, kFrameSize);
  s.in_peak.store(in_peak, kRelaxed);
  raise_hold(s, in_peak);

  if (!t_warmed_up) {
    chain->warm_up();
    t_warmed_up = true;
  }
  // Settings first, then the link, then run(), because suppress() chooses its path from both.
  chain->apply(snapshot(s));
  s.strong_control.manage(
      chain->strong_link(), [](void* c) { static_cast<Chain*>(c)->clear_strong_ring(); }, chain);

  // Acquire pairs with the release in capture_seed_gain, so the value read is at least as new as
  // this generation. Several seeds between two frames collapse into the latest, and one arriving
  // after this load is picked up at the next frame.
  std::uint32_t seed_generation = s.seed_generation.load(std::memory_order_acquire);
  if (seed_generation != s.applied_generation.load(kRelaxed)) {
    float seed = std::clamp(finite_or(s.seed_db.load(kRelaxed), 0.0f), -12.0f, 24.0f);
    chain->level_control().seed(seed);
    s.applied_generation.store(seed_generation, kRelaxed);
  }

  chain->run(frame, s.strong_control);

  const ChainSettings& applied = chain->applied();
  LevelControl& level = chain->level_control();
  s.gain_db.store(applied.target_level ? level.gain_db() : chain->level_detector().gain_db(), kRelaxed);
  float error = std::numeric_limits<float>::quiet_NaN();
  if (applied.target_level && applied.agc) {
    error = level.level_error_db();
  }
  s.level_error_db.store(error, kRelaxed);
  if (!chain->gate_open()) {
    s.gated.fetch_add(1, kRelaxed);
  }
  s.out_peak.store(peak_of(frame, kFrameSize), kRelaxed);
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    samples[i] = frame[i] * 32768.0f;
  }
  // Comes last: a reader that acquires this count also sees the meters stored for the frame.
  s.frames.fetch_add(1, std::memory_order_release);
}

// Leaves learning as it is, since that has its own call. The gain is stored as given, because
// Chain::sanitize clamps it.
void capture_configure(CaptureHookState& s, const CaptureSettings& c) {
  s.test_signal.exchange(c.test_signal);
  s.denoise.store(c.denoise, kRelaxed);
  s.agc.store(c.agc, kRelaxed);
  s.gate.store(c.gate, kRelaxed);
  s.target_level.store(c.target_level, kRelaxed);
  s.click_filter.store(c.click_filter, kRelaxed);
  s.strong.store(c.strong, kRelaxed);
  s.compressor.store(std::min<std::uint8_t>(c.compressor, 2), kRelaxed);
  s.gain.store(c.gain, kRelaxed);
  s.gate_threshold.store(std::isfinite(c.gate_threshold) ? std::clamp(c.gate_threshold, 0.1f, 0.95f) : 0.6f, kRelaxed);
  // One frame is 10 ms, so the fallback of 300 ms becomes 30 frames and the upper limit 100, the
  // same ceiling the chain applies.
  float hold_ms = std::isfinite(c.gate_hold_ms) ? std::clamp(c.gate_hold_ms, 0.0f, 1000.0f) : 300.0f;
  s.gate_hold_frames.store(static_cast<std::uint32_t>(std::lround(hold_ms / 10.0f)), kRelaxed);
  s.enabled.exchange(c.enabled);
  // The worker is needed only when both are on, the one case in which Chain::suppress uses the
  // link.
  if (c.denoise && c.strong) {
    s.strong_control.start();
  }
  s.strong_control.rearm();
}

CaptureState capture_state(CaptureHookState& s) {
  CaptureState r;
  r.installed = s.installed.load(kRelaxed);
  r.enabled = s.enabled.load(kRelaxed);
  r.initializes = s.initializes.load(kRelaxed);
  r.frames = s.frames.load(kRelaxed);
  r.passed = s.passed.load(kRelaxed);
  r.rate = s.rate.load(kRelaxed);
  r.channels = s.channels.load(kRelaxed);
  r.gated = s.gated.load(kRelaxed);
  r.in_peak_db = peak_to_db(s.in_peak.load(kRelaxed));
  r.out_peak_db = peak_to_db(s.out_peak.load(kRelaxed));
  // Reads and clears in one step, so a peak raised in between is not lost. 0 is also the bit
  // pattern of 0.0f.
  float hold = std::bit_cast<float>(s.in_peak_hold.exchange(0, kRelaxed));
  r.in_peak_hold_db = hold > 0 ? peak_to_db(hold) : -std::numeric_limits<float>::infinity();
  return r;
}

CaptureHealth capture_health(CaptureHookState& s) {
  return CaptureHealth{s.installed.load(kRelaxed), s.frames.load(kRelaxed) + s.passed.load(kRelaxed),
                       s.silent_frames.load(kRelaxed)};
}

std::optional<float> capture_gain(CaptureHookState& s) {
  if (s.frames.load(std::memory_order_acquire) == 0 ||
      s.applied_generation.load(kRelaxed) != s.seed_generation.load(kRelaxed)) {
    return std::nullopt;
  }
  return s.gain_db.load(kRelaxed);
}

std::optional<float> capture_level_error(CaptureHookState& s) {
  float v = s.level_error_db.load(kRelaxed);
  if (s.frames.load(std::memory_order_acquire) == 0 || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// The value must be stored before the generation moves. The other way round, the hook could mark
// the seed as applied while using the old value. A non-finite gain becomes 0 dB.
void capture_seed_gain(CaptureHookState& s, float gain_db) {
  s.seed_db.store(finite_or(gain_db, 0.0f), kRelaxed);
  s.seed_generation.fetch_add(1, std::memory_order_release);
}

namespace calls {

void capture_chain_configure(CaptureSettings settings) {
  capture_configure(capture_hook_state(), settings);
}
std::optional<float> capture_chain_gain() {
  return capture_gain(capture_hook_state());
}
CaptureHealth capture_chain_health() {
  return capture_health(capture_hook_state());
}
std::optional<float> capture_chain_level_error() {
  return capture_level_error(capture_hook_state());
}
void capture_chain_seed_gain(float gain_db) {
  capture_seed_gain(capture_hook_state(), gain_db);
}
void capture_chain_set_learning(bool learning) {
  capture_hook_state().learning.store(learning, kRelaxed);
}
CaptureState capture_chain_state() {
  return capture_state(capture_hook_state());
}
void capture_chain_strong_reset() {
  capture_hook_state().strong_control.request_reset();
}
std::uint8_t capture_chain_strong_state() {
  return capture_hook_state().strong_control.read_state();
}

}  // namespace calls
}  // namespace tovrin::native

using namespace tovrin::native;

extern "C" {

TOVRIN_NATIVE_EXPORT void tovrin_capture_installed(void) {
  capture_installed(capture_hook_state());
}

TOVRIN_NATIVE_EXPORT void tovrin_capture_initialize(int32_t sample_rate, int32_t channels) {
  try {
    capture_initialize(capture_hook_state(), sample_rate, channels);
  } catch (...) {
    // No memory for a chain: frames pass through until the next initialise.
    capture_hook_state().chain.reset();
  }
}

// The context is ignored, as the process has a single capture state.
TOVRIN_NATIVE_EXPORT void tovrin_capture_process(void* /*context*/, int32_t frames, int32_t capacity, float* samples) {
  capture_process(capture_hook_state(), frames, capacity, samples);
}

}  // extern "C"
