/*
 * Holds frames back in a ring and hands each out with a flag saying whether it may be heard; a
 * separate fade turns such a flag into a gain ramp. A run of voiced frames opens the gate and a
 * hold keeps it open afterwards.
 */
#include "native/src/capture/gate.h"

#include <algorithm>
#include <limits>

namespace tovrin::native {

void Gate::reset(bool on, float threshold, std::uint32_t hold_frames, std::uint32_t open_run) {
  on_ = on;
  threshold_ = threshold;
  hold_frames_ = hold_frames;
  open_run_ = open_run;
  // An opening takes open_run voiced frames, so a run of 3 needs the 2 frames before the deciding
  // one kept back.
  lookahead_ = on ? std::min<std::size_t>(std::max<std::uint32_t>(open_run, 1) - 1, kMaxLookahead) : 0;
  for (auto& slot : slots_) {
    slot.fill(0.0f);
  }
  open_flags_.fill(false);
  position_ = 0;
  hold_ = 0;
  voiced_run_ = 0;
  opened_ = false;
}

bool Gate::process(float* frame, float p) {
  opened_ = false;
  if (!on_) {
    return true;
  }
  bool open = false;
  if (p >= threshold_) {
    if (voiced_run_ < std::numeric_limits<std::uint32_t>::max()) {
      ++voiced_run_;
    }
    if (voiced_run_ >= open_run_) {
      opened_ = true;
      hold_ = hold_frames_;
      // The frames that built up the run are still in the ring; marking them before the flag is
      // read below lets the oldest leave open now.
      std::fill(open_flags_.begin(), open_flags_.begin() + static_cast<std::ptrdiff_t>(lookahead_), true);
      open = true;
    }
  } else {
    voiced_run_ = 0;
  }
  if (!opened_) {
    if (hold_ > 0) {
      --hold_;
      open = true;
    }
  }
  if (lookahead_ == 0) {
    return open;
  }
  auto& slot = slots_[position_];
  std::swap_ranges(frame, frame + kFrameSize, slot.begin());
  bool leaving = open_flags_[position_];
  open_flags_[position_] = open;
  position_ = (position_ + 1) % lookahead_;
  return leaving;
}

void GateFade::process(float* frame, bool open) {
  int target = open ? kSteps : 0;
  if (steps_ == target) {
    if (!open) {
      std::fill(frame, frame + kFrameSize, 0.0f);
    }
    return;
  }
  // The 96 steps end within the frame; the rest is scaled by exactly 0 or 1.
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    if (steps_ < target) {
      ++steps_;
    } else if (steps_ > target) {
      --steps_;
    }
    frame[i] *= static_cast<float>(steps_) / kSteps;
  }
}

}  // namespace tovrin::native
