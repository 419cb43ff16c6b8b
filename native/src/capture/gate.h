#pragma once

#include <array>
#include <cstdint>

#include "native/src/capture/dsp_common.h"

namespace tovrin::native {

/// Voice gate on the suppressor's voice probability, with a look-ahead delay so that the frames
/// leading up to an opening are let through (the start of a word is not cut) and a hold.
class Gate {
 public:
  static constexpr std::size_t kMaxLookahead = 10;

  void reset(bool on, float threshold, std::uint32_t hold_frames, std::uint32_t open_run);
  /// Exchanges the frame with the one leaving the delay line; returns whether that one is open.
  bool process(float* frame, float p);
  std::size_t lookahead() const { return lookahead_; }
  bool opened_this_frame() const { return opened_; }

 private:
  std::size_t lookahead_ = 0;
  std::array<std::array<float, kFrameSize>, kMaxLookahead> slots_{};
  std::array<bool, kMaxLookahead> open_flags_{};
  std::size_t position_ = 0;
  bool on_ = false;
  float threshold_ = 0.6f;
  std::uint32_t hold_frames_ = 30;
  std::uint32_t open_run_ = 3;
  std::uint32_t hold_ = 0;
  std::uint32_t voiced_run_ = 0;
  bool opened_ = false;
};

/// A 2 ms fade behind the gate, so opening and closing never click.
class GateFade {
 public:
  void process(float* frame, bool open);
  float fade() const { return static_cast<float>(steps_) / kSteps; }

 private:
  // Counted in whole steps so that a full fade lands exactly on 0 or 1.
  static constexpr int kSteps = 96;
  int steps_ = kSteps;
};

}  // namespace tovrin::native
