#pragma once

#include <array>
#include <cstdint>

#include "native/src/capture/dsp_common.h"

namespace tovrin::native {

/// Learns the speech level and walks a gain toward a level target, within -12..+24 dB and
/// never lifting the noise floor above -55 dBFS. Time is counted in 10 ms frames.
class LevelControl {
 public:
  /// Measures the frame and returns the linear gain to apply (the chain applies it).
  float process(const float* frame, bool require_voice, float p, float target_db);
  /// Multiplies the frame by `gain`, ramped across the frame from the last applied gain.
  void apply(float* frame, float gain);
  void seed(float gain_db);

  float gain_db() const { return gain_db_; }
  float linear_gain() const { return linear_; }
  bool has_estimate() const { return has_estimate_; }
  float speech_power() const { return speech_power_; }
  float noise_floor_db() const { return floor_db_; }
  float target_db() const { return target_db_; }
  /// Distance from the target at which the speech settles once the gain has converged.
  float level_error_db() const;

 private:
  bool has_estimate_ = false;
  float speech_power_ = 0;
  float floor_db_ = -90.0f;
  bool floor_ready_ = false;
  std::uint32_t learning_frames_ = 0;
  std::uint32_t big_error_frames_ = 0;
  float gain_db_ = 0;
  float linear_ = 1.0f;
  float last_applied_ = 1.0f;
  float target_db_ = -18.0f;
};

/// The older level stage: a voice decision from the frame level over a tracked noise floor, and
/// a slow gain toward -20 dBFS for frames inside long voiced runs, half a second late.
class LevelDetector {
 public:
  float process(const float* frame, bool require_voice, float p, bool frozen);
  float gain_db() const { return gain_db_; }

 private:
  struct Slot {
    bool flag = false;
    float level = -90.0f;
  };
  float floor_db_ = 0;
  float smoothed_db_ = -90.0f;
  float deviation_db_ = 20.0f;
  bool previous_voice_ = false;
  std::array<Slot, 50> history_{};
  std::size_t index_ = 0;
  std::uint32_t voiced_run_ = 0;
  bool has_speech_ = false;
  float speech_db_ = 0;
  float gain_db_ = 0;
  float linear_ = 1.0f;
};

}  // namespace tovrin::native
