#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrin::native {

/// Samples per 10 ms frame at 48 kHz, the only size the capture chain processes.
inline constexpr std::size_t kFrameSize = 480;

inline float db_to_linear(float db) {
  return std::pow(10.0f, db / 20.0f);
}

/// 20·log10 of a linear peak with a floor of -90 dB; 0, negative or NaN read as the floor.
inline float peak_to_db(float peak) {
  if (!(peak > 0.0f)) {
    return -90.0f;
  }
  return std::max(20.0f * std::log10(peak), -90.0f);
}

/// Frame level in dB from its mean square, floor -90 (a frame of zeros gives -90).
inline float frame_level_db(const float* x, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<double>(x[i]) * x[i];
  }
  double mean = sum / static_cast<double>(n);
  if (!(mean > 0)) {
    return std::isnan(mean) ? static_cast<float>(mean) : -90.0f;
  }
  return std::max(static_cast<float>(10.0 * std::log10(mean)), -90.0f);
}

/// The largest absolute sample; NaN samples are ignored.
inline float peak_of(const float* x, std::size_t n) {
  float peak = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 4) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 p = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
      // max(a, p) keeps p when a is NaN, as the comparison below does.
      p = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitude), p);
    }
    p = _mm_max_ps(p, _mm_movehl_ps(p, p));
    p = _mm_max_ss(p, _mm_shuffle_ps(p, p, 1));
    peak = _mm_cvtss_f32(p);
  }
#endif
  for (; i < n; ++i) {
    float a = std::fabs(x[i]);
    if (a > peak) {
      peak = a;
    }
  }
  return peak;
}

}  // namespace tovrin::native
