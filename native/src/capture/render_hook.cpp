/*
 * Raises the level of playback audio in place, limits its peaks and can record the result.
 * Initialization sets the format, and each processed frame then goes through scaling, a gain ramp,
 * the limiter, the recorder and back to its buffer. Settings and counters cross threads as relaxed
 * atomics, while the limiter and the sample planes are plain data for the render thread. The
 * recorder's buffer is guarded by its state number, which hands it between the hook and the calls
 * that arm or collect a recording.
 */
#include "native/src/capture/render_hook.h"

#include <algorithm>
#include <cmath>

#include "native/src/bridge_api.h"
#include "native/src/call_bodies.h"
#include "native/src/capture/dsp_common.h"

namespace tovrin::native {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void feed_recorder(RenderRecorder& r, std::int32_t rate, const float* channel1, std::size_t frames) {
  if (r.state.load(std::memory_order_acquire) != 1 || !r.buffer) {
    return;
  }
  if (r.written == 0) {
    r.rate = rate;
    // The rate is known only once a frame arrives, so the length is worked out here: 10 s at 16
    // kHz is a target of 160000 samples in a buffer of 480000.
    double wanted = static_cast<double>(rate) * static_cast<double>(r.seconds);
    std::size_t target =
        wanted >= static_cast<double>(r.capacity) ? r.capacity : static_cast<std::size_t>(std::max(wanted, 0.0));
    r.target = std::min(std::max<std::size_t>(target, 1), r.capacity);
  }
  // The inner min keeps the unsigned subtraction from wrapping round; the outer one cuts the last
  // frame at the target.
  std::size_t n = std::min(r.target - std::min(r.written, r.target), frames);
  std::copy(channel1, channel1 + n, r.buffer.get() + r.written);
  r.written += n;
  if (r.written >= r.target) {
    std::uint8_t recording = 1;
    r.state.compare_exchange_strong(recording, 2, std::memory_order_acq_rel);
  }
}

}  // namespace

RenderHookState& render_hook_state() {
  // Allocated once and never destroyed, so a hook call that comes while the process is shutting
  // down still finds it.
  static RenderHookState* state = new RenderHookState;
  return *state;
}

void render_installed(RenderHookState& s) {
  s.installed.store(true, kRelaxed);
}

void render_initialize(RenderHookState& s, std::int32_t sample_rate, std::int32_t channels) {
  s.initializes.fetch_add(1, kRelaxed);
  s.rate.store(sample_rate, kRelaxed);
  s.channels.store(channels, kRelaxed);
  if ((sample_rate == 16000 || sample_rate == 32000 || sample_rate == 48000) && (channels == 1 || channels == 2)) {
    // The release rate depends on the sample rate, so the limiter is rebuilt, which also empties
    // its delay line.
    s.limiter = Limiter(sample_rate);
    s.valid = true;
    s.frame_size = static_cast<std::size_t>(sample_rate / 100);
    s.channel_count = static_cast<std::size_t>(channels);
  } else {
    // An unsupported format is not an error: with valid false, later frames pass through unchanged
    // and are counted as passed.
    s.valid = false;
    s.frame_size = 0;
    s.channel_count = 0;
  }
  std::uint8_t recording = 1;
  // A recording holds a single rate, so a new format ends one that is armed or running. In any
  // other state the exchange fails and changes nothing.
  s.recorder.state.compare_exchange_strong(recording, 2, std::memory_order_acq_rel);
}

void render_process(RenderHookState& s, std::int32_t frames, std::int32_t capacity, float* samples) {
  std::size_t n = frames > 0 ? static_cast<std::size_t>(frames) : 0;
  // The buffer holds every channel back to back, so it must have room for all of them.
  bool ok = samples && s.valid && n == s.frame_size && n >= 1 && n <= kFrameSize && capacity >= frames &&
            static_cast<std::size_t>(capacity) >= n * s.channel_count && s.enabled.load(kRelaxed);
  if (!ok) {
    s.passed.fetch_add(1, kRelaxed);
    // After a gap the limiter's delay line would hold old audio, so the next processed frame
    // starts with a fresh limiter and ramps up from 0 dB.
    s.primed = false;
    return;
  }
  if (!s.primed) {
    s.limiter = Limiter(s.rate.load(kRelaxed));
    s.current_gain_db = 0;
    s.primed = true;
  }
  float target = s.boost_db.load(kRelaxed);
  if (!std::isfinite(target)) {
    target = 0;
  }
  float old_db = s.current_gain_db;
  // At most 0.9 dB per frame: a boost of 18 dB is reached after about 20 frames, or 200 ms.
  float new_db = old_db + std::clamp(target - old_db, -0.9f, 0.9f);
  s.current_gain_db = new_db;

  std::size_t ch = s.channel_count;
  float in_peak = 0;
  for (std::size_t c = 0; c < ch; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      // Samples arrive as floats on the 16-bit scale; the limiter's ceiling needs full scale at
      // 1.0.
      s.planes[c][i] = samples[c * n + i] / 32768.0f;
    }
    in_peak = std::max(in_peak, peak_of(s.planes[c], n));
  }
  s.in_peak.store(in_peak, kRelaxed);

  float old_gain = db_to_linear(old_db);
  float new_gain = db_to_linear(new_db);
  for (std::size_t c = 0; c < ch; ++c) {
    if (old_gain != new_gain) {
      for (std::size_t k = 1; k <= n; ++k) {
        // The factor reaches new_gain at k = n, where the next frame's ramp begins.
        s.planes[c][k - 1] *= old_gain + (new_gain - old_gain) * static_cast<float>(k) / static_cast<float>(n);
      }
    } else if (new_gain != 1.0f) {
      for (std::size_t i = 0; i < n; ++i) {
        s.planes[c][i] *= new_gain;
      }
    }
  }
  s.limiter.process(s.planes[0], ch == 2 ? s.planes[1] : nullptr, n);
  // Judged from the peak before the gain: 0.5 raised by 6 dB is about 0.998, above the ceiling of
  // 0.891, so the frame counts as limited.
  if (new_gain * in_peak > Limiter::kCeiling) {
    s.limited.fetch_add(1, kRelaxed);
  }
  float out_peak = 0;
  for (std::size_t c = 0; c < ch; ++c) {
    out_peak = std::max(out_peak, peak_of(s.planes[c], n));
  }
  s.out_peak.store(out_peak, kRelaxed);

  // Runs after the limiter, so the recording has the gain and limiting in it, but of the first
  // channel only.
  feed_recorder(s.recorder, s.rate.load(kRelaxed), s.planes[0], n);

  for (std::size_t c = 0; c < ch; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      samples[c * n + i] = s.planes[c][i] * 32768.0f;
    }
  }
  s.frames.fetch_add(1, kRelaxed);
}

void render_configure(RenderHookState& s, bool enabled, float boost_db) {
  s.enabled.store(enabled, kRelaxed);
  // A boost that is not finite becomes 18 dB; clamp alone would let NaN through.
  s.boost_db.store(std::isfinite(boost_db) ? std::clamp(boost_db, 0.0f, 24.0f) : 18.0f, kRelaxed);
}

RenderState render_state(RenderHookState& s) {
  RenderState r;
  // Each field is loaded on its own, so the values may come from different frames.
  r.installed = s.installed.load(kRelaxed);
  r.enabled = s.enabled.load(kRelaxed);
  r.boost_db = s.boost_db.load(kRelaxed);
  r.initializes = s.initializes.load(kRelaxed);
  r.frames = s.frames.load(kRelaxed);
  r.passed = s.passed.load(kRelaxed);
  r.rate = s.rate.load(kRelaxed);
  r.channels = s.channels.load(kRelaxed);
  r.limited = s.limited.load(kRelaxed);
  r.in_peak_db = peak_to_db(s.in_peak.load(kRelaxed));
  r.out_peak_db = peak_to_db(s.out_peak.load(kRelaxed));
  return r;
}

bool render_record_start(RenderRecorder& r, float seconds) {
  if (!std::isfinite(seconds)) {
    seconds = 10.0f;
  }
  std::uint8_t finished = 2;
  // State 3 keeps other bridge calls out while the old buffer is freed. The state then returns to
  // 0 and has to be claimed again below, where another caller may get in first.
  if (r.state.compare_exchange_strong(finished, 3, std::memory_order_acq_rel)) {
    r.buffer.reset();
    r.capacity = 0;
    r.state.store(0, std::memory_order_release);
  }
  std::uint8_t idle = 0;
  if (!r.state.compare_exchange_strong(idle, 3, std::memory_order_acq_rel)) {
    return false;
  }
  seconds = std::clamp(seconds, 0.1f, 120.0f);
  // Sized for 48 kHz, the highest rate accepted, because the actual rate is not known yet.
  r.capacity = static_cast<std::size_t>(static_cast<double>(seconds) * 48000.0);
  r.buffer = std::make_unique<float[]>(r.capacity);
  r.written = 0;
  r.target = 0;
  r.seconds = seconds;
  // The release store pairs with the acquire load in feed_recorder: a hook that sees 1 also sees
  // the buffer and the fields set above.
  r.state.store(1, std::memory_order_release);
  return true;
}

std::optional<RenderRecording> render_record_take(RenderRecorder& r) {
  std::uint8_t finished = 2;
  if (!r.state.compare_exchange_strong(finished, 3, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  std::unique_ptr<float[]> buffer = std::move(r.buffer);
  std::size_t length = std::min(r.written, r.capacity);
  std::int32_t rate = r.rate;
  r.capacity = 0;
  // Buffer, length and rate are already in locals, so a new recording can be armed while the
  // samples are still being copied below.
  r.state.store(0, std::memory_order_release);
  if (!buffer) {
    return std::nullopt;
  }
  return RenderRecording{rate, std::vector<float>(buffer.get(), buffer.get() + length)};
}

namespace calls {

void render_chain_configure(bool enabled, float boost_db) {
  render_configure(render_hook_state(), enabled, boost_db);
}
RenderState render_chain_state() {
  return render_state(render_hook_state());
}
bool render_record_start(float seconds) {
  return tovrin::native::render_record_start(render_hook_state().recorder, seconds);
}
std::optional<RenderRecording> render_record_take() {
  return tovrin::native::render_record_take(render_hook_state().recorder);
}

}  // namespace calls
}  // namespace tovrin::native

using namespace tovrin::native;

extern "C" {

TOVRIN_NATIVE_EXPORT void tovrin_render_installed(void) {
  render_installed(render_hook_state());
}

TOVRIN_NATIVE_EXPORT void tovrin_render_initialize(int32_t sample_rate, int32_t channels) {
  render_initialize(render_hook_state(), sample_rate, channels);
}

// The samples are changed in place. The context is ignored, as the state is the single
// process-wide one.
TOVRIN_NATIVE_EXPORT void tovrin_render_process(void* /*context*/, int32_t frames, int32_t capacity, float* samples) {
  render_process(render_hook_state(), frames, capacity, samples);
}

}  // extern "C"
