#pragma once

#include <cstdint>

#include "native/src/capture/dsp_common.h"

namespace tovrin::native {

/// Ducks short transients (key clicks between words) by 18 dB for 8 ms. A click is a block of
/// 48 samples far above the running mean whose energy drops again within five blocks.
class ClickFilter {
 public:
  void process(float* frame, float p);
  void clear_pending() { pending_ = false; }
  float gain() const { return gain_; }

 private:
  static constexpr int kBlocks = 10;
  static constexpr int kBlock = 48;
  static constexpr float kFloor = 0.12589254f;
  static constexpr float kTrigger = 15.848933f;
  static constexpr float kDrop = 0.1f;
  static constexpr int kDuck = 384;

  bool pending_ = false;
  int pending_distance_ = 0;
  float pending_energy_ = 0;
  int attenuation_left_ = 0;
  float energies_[kBlocks] = {};
  float last_sample_ = 0;
  float mean_ = 0;
  float gain_ = 1.0f;
  int voiced_hold_ = 0;
};

}  // namespace tovrin::native
