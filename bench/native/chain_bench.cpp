// Cost of one 10 ms frame (480 samples, 48 kHz mono) through the capture chain with the
// standard filter, and through the render hook; and, as the reference the chain is held to, the
// bare speexdsp denoiser on the same frames (the chain's own stages are what it costs beyond it).

#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <algorithm>

#include <cmath>
#include <numbers>
#include <vector>

#include "native/src/capture/capture_hook_state.h"
#include "native/src/capture/render_hook.h"

namespace {

using namespace tovrin::native;

// Two seconds of speech-like input: a voiced harmonic series switched on and off over noise.
std::vector<float> make_input() {
  // 96000 samples are exactly 200 frames of 480, so the callers' read position wraps to 0 without
  // a copy running past the end. Another length must stay a multiple of 480.
  std::vector<float> x(96000);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Unsigned overflow wraps, which the generator relies on; the fixed seed gives every benchmark
    // the same noise.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly; dividing by 2^24 gives 0 up to 1, then the range
    // becomes ±0.003.
    float noise = (static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f) * 0.003f;
    double t = static_cast<double>(i) / 48000.0;
    float voice = 0;
    // Half-second blocks: samples 0 to 23999 are voiced, 24000 to 47999 noise only. The last block
    // is noise only and the sines start at zero, so looping the input adds no click.
    if ((i / 24000) % 2 == 0) {
      for (int h = 1; h <= 6; ++h) {
        voice += static_cast<float>(0.05 / h * std::sin(2.0 * std::numbers::pi * 140.0 * h * t));
      }
    }
    // Floats keep the 16-bit scale. The harmonics sum to at most 0.1225, so peaks stay below about
    // 4113.
    x[i] = (noise + voice) * 32768.0f;
  }
  return x;
}

void BM_CaptureChainStandardFilter(benchmark::State& state) {
  CaptureHookState s;
  CaptureSettings settings;
  settings.enabled = true;
  settings.denoise = true;
  settings.agc = true;
  settings.compressor = 1;
  settings.gain = 1.0f;
  settings.gate = true;
  settings.target_level = true;
  settings.click_filter = true;
  capture_configure(s, settings);
  capture_initialize(s, 48000, 1);
  std::vector<float> input = make_input();
  std::vector<float> frame(480);
  std::size_t pos = 0;
  // The state outlives the iterations, so setup is untimed and each frame continues the stream
  // before it.
  for (auto _ : state) {
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(pos), input.begin() + static_cast<std::ptrdiff_t>(pos + 480),
              frame.begin());
    capture_process(s, 480, 480, frame.data());
    benchmark::DoNotOptimize(frame.data());
    pos = (pos + 480) % input.size();
  }
}
BENCHMARK(BM_CaptureChainStandardFilter)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareSpeexDenoise(benchmark::State& state) {
  SpeexPreprocessState* st = speex_preprocess_state_init(480, 48000);
  int on = 1;
  int off = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  std::vector<float> input = make_input();
  std::vector<spx_int16_t> pcm(input.size());
  // Converted ahead of the loop to keep it out of the timing; clamping comes first because casting
  // an out-of-range float to an integer is undefined.
  std::transform(input.begin(), input.end(), pcm.begin(),
                 [](float v) { return static_cast<spx_int16_t>(std::clamp(v, -32768.0f, 32767.0f)); });
  std::vector<spx_int16_t> frame(480);
  std::size_t pos = 0;
  for (auto _ : state) {
    std::copy(pcm.begin() + static_cast<std::ptrdiff_t>(pos), pcm.begin() + static_cast<std::ptrdiff_t>(pos + 480),
              frame.begin());
    // Speex overwrites the frame in place, hence the fresh copy from pcm each time.
    speex_preprocess_run(st, frame.data());
    benchmark::DoNotOptimize(frame.data());
    pos = (pos + 480) % pcm.size();
  }
  speex_preprocess_state_destroy(st);
}
BENCHMARK(BM_BareSpeexDenoise)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RenderHook(benchmark::State& state) {
  RenderHookState s;
  render_initialize(s, 48000, 1);
  render_configure(s, true, 18.0f);
  std::vector<float> input = make_input();
  std::vector<float> frame(480);
  std::size_t pos = 0;
  for (auto _ : state) {
    // This copy is timed too, as in the capture loop.
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(pos), input.begin() + static_cast<std::ptrdiff_t>(pos + 480),
              frame.begin());
    render_process(s, 480, 480, frame.data());
    benchmark::DoNotOptimize(frame.data());
    pos = (pos + 480) % input.size();
  }
}
BENCHMARK(BM_RenderHook)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
