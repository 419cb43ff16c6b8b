#include "native/src/capture/dynamics.h"

#include <algorithm>
#include <cmath>

namespace tovrin::native {

void Compressor::set_mode(std::uint8_t mode) {
  mode_ = mode;
  slope_ = mode == 0 ? 0.0f : (mode == 1 ? 2.0f / 3.0f : 5.0f / 6.0f);
  if (mode == 0) {
    gain_db_ = 0;
    last_linear_ = 1.0f;
  }
}

void Compressor::process(float* frame, std::size_t n) {
  if (mode_ == 0) {
    return;
  }
  constexpr std::size_t kBlock = 16;
  for (std::size_t start = 0; start + kBlock <= n; start += kBlock) {
    for (std::size_t i = start; i < start + kBlock; ++i) {
      power_ += (frame[i] * frame[i] - power_) * 0.0041579986f;
    }
    if (power_ < 1e-15f) {
      power_ = 0;
    }
    float over = 10.0f * std::log10(std::max(power_, 1e-12f)) - threshold_db_;
    float target = over > 0 ? -slope_ * over : 0.0f;
    gain_db_ += (target < gain_db_ ? 0.064493828f : 0.0033277841f) * (target - gain_db_);
    float next = db_to_linear(gain_db_);
    for (std::size_t k = 1; k <= kBlock; ++k) {
      frame[start + k - 1] *= last_linear_ + (next - last_linear_) * static_cast<float>(k) / kBlock;
    }
    last_linear_ = next;
  }
}

void apply_manual_gain(float* frame, std::size_t n, float gain) {
  if (gain == 1.0f) {
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    float y = gain * frame[i];
    float a = std::fabs(y);
    if (a > 0.5f) {
      y = std::copysign(0.5f + 0.5f * (1.0f - std::exp(-2.0f * (a - 0.5f))), y);
    }
    frame[i] = y;
  }
}

Limiter::Limiter(int rate) : release_(1.0f - std::exp(-1.0f / (0.1f * static_cast<float>(rate)))) {
  history_.fill(1.0f);
}

void Limiter::process(float* left, float* right, std::size_t n) {
  float sum = 0;
  for (float g : history_) {
    sum += g;
  }
  for (std::size_t i = 0; i < n; ++i) {
    float x = std::fabs(left[i]);
    if (right) {
      x = std::max(x, std::fabs(right[i]));
    }
    float required = x > kCeiling ? kCeiling / x : 1.0f;
    if (required < 1.0f) {
      gain_ = std::min(gain_, required);
      hold_ = kDelay;
    } else if (hold_ > 0) {
      --hold_;
    } else {
      gain_ += (1.0f - gain_) * release_;
    }
    float old = history_[index_];
    history_[index_] = gain_;
    sum += gain_ - old;
    float average = sum / static_cast<float>(kDelay);
    float out_left = delay_[0][index_];
    delay_[0][index_] = left[i];
    // In exact arithmetic the output never passes the ceiling; the clamp only absorbs rounding.
    left[i] = std::clamp(out_left * average, -kCeiling, kCeiling);
    if (right) {
      float out_right = delay_[1][index_];
      delay_[1][index_] = right[i];
      right[i] = std::clamp(out_right * average, -kCeiling, kCeiling);
    }
    index_ = (index_ + 1) % kDelay;
  }
}

}  // namespace tovrin::native
