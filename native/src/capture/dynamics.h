#pragma once

#include <array>
#include <cstdint>

#include "native/src/capture/dsp_common.h"

namespace tovrin::native {

/// Feed-forward compressor on a 5 ms power follower, gain updated every 16 samples.
/// Mode 0 passes samples untouched.
class Compressor {
 public:
  void set_mode(std::uint8_t mode);
  void set_threshold_db(float threshold_db);
  void process(float* frame, std::size_t n);

  std::uint8_t mode() const { return mode_; }
  float threshold_db() const { return threshold_db_; }
  float gain_db() const { return gain_db_; }

 private:
  float threshold_db_ = -24.0f;
  // Just below the threshold as a power: a block under it is under the threshold for certain,
  // whatever the rounding of its logarithm, so the logarithm is left out.
  float quiet_power_ = 0.99f * 0.0039810717f;
  float slope_ = 0;
  std::uint8_t mode_ = 0;
  float power_ = 0;
  float gain_db_ = 0;
  float last_linear_ = 1.0f;
};

/// y = gain·x with a soft knee above 0.5 that approaches full scale without reaching it.
void apply_manual_gain(float* frame, std::size_t n, float gain);

/// Look-ahead peak limiter at -1 dBFS: 48 samples of delay, the gain averaged over the last 48
/// instantaneous gains so it has fallen before a peak leaves the delay line. Linked over two
/// channels when given two.
class Limiter {
 public:
  static constexpr float kCeiling = 0.8912509f;
  static constexpr std::size_t kDelay = 48;

  /// Release per sample: 1 - e^(-1/(0.1·rate)), a 100 ms time constant.
  explicit Limiter(int rate = 48000);
  void process(float* left, float* right, std::size_t n);

 private:
  std::array<std::array<float, kDelay>, 2> delay_{};
  std::array<float, kDelay> history_{};
  std::size_t index_ = 0;
  std::uint32_t hold_ = 0;
  float gain_ = 1.0f;
  float release_;
};

}  // namespace tovrin::native
