/*
 * Runs one 480-sample frame at a time through a speexdsp preprocessor and reports how likely it is
 * to hold speech. Both entry points convert the floats into one 16-bit member frame, let the
 * preprocessor overwrite it in place and convert it back; they differ in scale alone. The
 * preprocessor adapts from frame to frame and the 16-bit frame is shared, so an instance serves
 * one stream and one caller at a time.
 */
#include "native/src/capture/standard_filter.h"

#include <speex/speex_preprocess.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <new>

namespace tovrin::native {

StandardFilter::StandardFilter() : state_(speex_preprocess_state_init(static_cast<int>(kFrameSize), 48000)) {
  if (!state_) {
    throw std::bad_alloc();
  }
  int on = 1;
  int off = 0;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

StandardFilter::~StandardFilter() {
  speex_preprocess_state_destroy(state_);
}

namespace {

// Rounds to the nearest 16-bit sample, halves to even (as std::nearbyint does in the default
// rounding mode); NaN and infinities become 0.
void to_pcm(const float* in, float scale, std::int16_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 s = _mm_set1_ps(scale);
  const __m128 lo = _mm_set1_ps(-32768.0f);
  const __m128 hi = _mm_set1_ps(32767.0f);
  for (; i + 8 <= kFrameSize; i += 8) {
    __m128 a = _mm_mul_ps(_mm_loadu_ps(in + i), s);
    __m128 b = _mm_mul_ps(_mm_loadu_ps(in + i + 4), s);
    // x - x is 0 only for a finite x.
    a = _mm_and_ps(a, _mm_cmpeq_ps(_mm_sub_ps(a, a), _mm_setzero_ps()));
    b = _mm_and_ps(b, _mm_cmpeq_ps(_mm_sub_ps(b, b), _mm_setzero_ps()));
    // Clamped before the conversion: _mm_cvtps_epi32 turns an out-of-range float into the lowest
    // integer, so a loud positive sample would come out as -32768.
    a = _mm_min_ps(_mm_max_ps(a, lo), hi);
    b = _mm_min_ps(_mm_max_ps(b, lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
  }
#endif
  for (; i < kFrameSize; ++i) {
    float v = std::nearbyint(in[i] * scale);
    out[i] = static_cast<std::int16_t>(std::clamp(std::isfinite(v) ? v : 0.0f, -32768.0f, 32767.0f));
  }
}

}  // namespace

float StandardFilter::run() {
  speex_preprocess_run(state_, pcm_.data());
  spx_int32_t percent = 0;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &percent);
  // The probability arrives as a whole percentage: 87 becomes 0.87.
  return std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, 1.0f);
}

float StandardFilter::process(const float* in, float* out) {
  // The whole input is in pcm_ before out is written, which is what lets both be the same buffer.
  to_pcm(in, 1.0f, pcm_.data());
  float p = run();
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    out[i] = static_cast<float>(pcm_[i]);
  }
  return p;
}

float StandardFilter::process_normalised(const float* in, float* out) {
  // Full scale 1.0 becomes 32768, is clamped to 32767 and returns as about 0.99997.
  to_pcm(in, 32768.0f, pcm_.data());
  float p = run();
  // Exact: a 16-bit sample over a power of two, always within -1..1.
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    out[i] = static_cast<float>(pcm_[i]) * (1.0f / 32768.0f);
  }
  return p;
}

}  // namespace tovrin::native
