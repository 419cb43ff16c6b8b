#pragma once

// Synthetic test signals, normalised to -1..1, one 480-sample frame at a time.

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "native/src/capture/dsp_common.h"

namespace tovrin::native::testing {

using Frame = std::array<float, kFrameSize>;

/// A sine whose RMS is `rms_db` dBFS, continuing its phase across frames.
class Sine {
 public:
  Sine(float hz, float rms_db) : hz_(hz), amplitude_(std::sqrt(2.0f) * std::pow(10.0f, rms_db / 20.0f)) {}
  Frame next() {
    Frame f;
    for (auto& v : f) {
      v = amplitude_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz_ * static_cast<double>(n_++) / 48000.0));
    }
    return f;
  }
  void set_level(float rms_db) { amplitude_ = std::sqrt(2.0f) * std::pow(10.0f, rms_db / 20.0f); }

 private:
  float hz_;
  float amplitude_;
  std::uint64_t n_ = 0;
};

/// Uniform white noise with RMS `rms_db` dBFS from a fixed-seed generator.
class Noise {
 public:
  explicit Noise(float rms_db, std::uint32_t seed = 1) : seed_(seed) { set_level(rms_db); }
  float sample() {
    seed_ = seed_ * 1664525u + 1013904223u;
    return (static_cast<float>(seed_ >> 8) / 16777216.0f * 2.0f - 1.0f) * amplitude_;
  }
  Frame next() {
    Frame f;
    for (auto& v : f) {
      v = sample();
    }
    return f;
  }
  void set_level(float rms_db) { amplitude_ = std::sqrt(3.0f) * std::pow(10.0f, rms_db / 20.0f); }

 private:
  std::uint32_t seed_;
  float amplitude_ = 0;
};

inline float rms_db(const float* x, std::size_t n) {
  return frame_level_db(x, n);
}

}  // namespace tovrin::native::testing
