/*
 * Finds short clicks in a 480-sample frame and lowers the gain over them in place. Ten blocks are
 * each measured by the mean square of their sample-to-sample differences, which favours sharp
 * edges over slow swings. A block far above the running mean counts as a click once a later block
 * falls below a tenth of its energy. Mean, gain and an undecided candidate carry over, so frames
 * must come in order.
 */
#include "native/src/capture/click_filter.h"

#include <cmath>

namespace tovrin::native {

void ClickFilter::process(float* frame, float p) {
  bool voiced = !std::isfinite(p) || p >= 0.5f;
  bool suppressed = false;
  if (voiced) {
    attenuation_left_ = 0;
    // Detection stays off for the next 19 unvoiced frames; the 20th counts the hold down to 0 and
    // may detect again.
    voiced_hold_ = 20;
    suppressed = true;
  } else if (voiced_hold_ > 0) {
    --voiced_hold_;
    suppressed = voiced_hold_ > 0;
  }

  float prev = last_sample_;
  for (int j = 0; j < kBlocks; ++j) {
    float sum = 0;
    for (int i = 0; i < kBlock; ++i) {
      float x = frame[j * kBlock + i];
      float d = x - prev;
      sum += d * d;
      prev = x;
    }
    energies_[j] = sum / kBlock;
  }
  // Taken before the gain loop changes the frame, so the next frame's first difference uses
  // unducked samples.
  last_sample_ = frame[kFrameSize - 1];

  if (pending_ && !suppressed) {
    float limit = kDrop * pending_energy_;
    int c = pending_distance_;
    // The drop must come within five blocks of the candidate.
    for (int k = 0; k <= 4 - c && k < kBlocks; ++k) {
      if (energies_[k] < limit) {
        attenuation_left_ = kDuck;
        break;
      }
    }
  }
  pending_ = false;

  const float down = (1.0f - kFloor) / 16.0f;
  const float up = (1.0f - kFloor) / 480.0f * (voiced ? 5.0f : 1.0f);
  for (int j = 0; j < kBlocks; ++j) {
    float r = energies_[j];
    if (r > 1e-7f && !suppressed && r > kTrigger * mean_) {
      bool click = false;
      for (int k = j + 1; k <= j + 5 && k < kBlocks; ++k) {
        if (energies_[k] < kDrop * r) {
          click = true;
          break;
        }
      }
      if (click) {
        attenuation_left_ = kDuck;
      } else if (j >= 5 && (!pending_ || r > pending_energy_)) {
        pending_ = true;
        // For j = 7 only blocks 8 and 9 were left to check, so a distance of 2 leaves blocks 0 to
        // 2 of the next frame.
        pending_distance_ = kBlocks - 1 - j;
        pending_energy_ = r;
      }
    }
    if (mean_ == 0.0f) {
      mean_ = std::max(r, 1e-9f);
    } else if (r < 4.0f * mean_) {
      mean_ = 0.9f * mean_ + 0.1f * r;
    } else {
      mean_ *= 1.002f;  // loud blocks raise the mean only slowly
    }
    if (attenuation_left_ == 0 && gain_ == 1.0f) {
      continue;  // no duck under way and none to recover from: the block stays as it is
    }
    for (int i = 0; i < kBlock; ++i) {
      float target = 1.0f;
      if (attenuation_left_ > 0) {
        target = kFloor;
        --attenuation_left_;
      }
      if (gain_ > target) {
        gain_ = std::max(target, gain_ - down);
      } else if (gain_ < target) {
        gain_ = std::min(target, gain_ + up);
      }
      frame[j * kBlock + i] *= gain_;
    }
  }
}

}  // namespace tovrin::native
