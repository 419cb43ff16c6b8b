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

namespace {

constexpr std::size_t kBlock = 16;
constexpr double kFollowerRate = 0.0041579986;

constexpr double power_of(double x, std::size_t n) {
  double r = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    r *= x;
  }
  return r;
}

constexpr std::array<float, kBlock> follower_weights() {
  std::array<float, kBlock> w{};
  for (std::size_t k = 0; k < kBlock; ++k) {
    w[k] = static_cast<float>(kFollowerRate * power_of(1.0 - kFollowerRate, kBlock - 1 - k));
  }
  return w;
}

constexpr std::array<float, kBlock> kFollowerWeights = follower_weights();
constexpr float kFollowerDecay = static_cast<float>(power_of(1.0 - kFollowerRate, kBlock));

}  // namespace

void Compressor::set_threshold_db(float threshold_db) {
  threshold_db_ = threshold_db;
  quiet_power_ = 0.99f * std::pow(10.0f, threshold_db / 10.0f);
}

void Compressor::process(float* frame, std::size_t n) {
  if (mode_ == 0) {
    return;
  }
  float power = power_;
  float gain_db = gain_db_;
  float last = last_linear_;
  for (std::size_t start = 0; start + kBlock <= n; start += kBlock) {
    // The follower p += (x² - p)·c over the block, unrolled: p·(1-c)^16 plus each x² at its
    // weight c·(1-c)^(15-k). The same value up to rounding, without a chain of 16 dependent
    // steps.
    float sum = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      const float x = frame[start + k];
      sum += x * x * kFollowerWeights[k];
    }
    power = power * kFollowerDecay + sum;
    if (power < 1e-15f) {
      power = 0;
    }
    float target = 0.0f;
    if (!(power < quiet_power_)) {
      float over = 10.0f * std::log10(std::max(power, 1e-12f)) - threshold_db_;
      target = over > 0 ? -slope_ * over : 0.0f;
    }
    const float previous_db = gain_db;
    gain_db += (target < gain_db ? 0.064493828f : 0.0033277841f) * (target - gain_db);
    // The same gain gives the same factor; one within 1e-9 dB of 0 is 1 in any rounding.
    float next = gain_db == previous_db ? last : (std::fabs(gain_db) < 1e-9f ? 1.0f : db_to_linear(gain_db));
    for (std::size_t k = 1; k <= kBlock; ++k) {
      frame[start + k - 1] *= last + (next - last) * static_cast<float>(k) / kBlock;
    }
    last = next;
  }
  power_ = power;
  gain_db_ = gain_db;
  last_linear_ = last;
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
  // The running state in locals: through the members each sample would store and reload it,
  // since the frames might alias them.
  float sum = 0;
  for (float g : history_) {
    sum += g;
  }
  float gain = gain_;
  std::uint32_t hold = hold_;
  std::size_t index = index_;
  const float release = release_;
  float* history = history_.data();
  float* delay_left = delay_[0].data();
  float* delay_right = delay_[1].data();
  if (hold == 0 && gain + (1.0f - gain) * release == gain &&
      std::all_of(history_.begin(), history_.end(), [gain](float g) { return g == gain; }) &&
      peak_of(left, n) <= kCeiling && (!right || peak_of(right, n) <= kCeiling)) {
    // At rest (the usual case): no sample needs limiting and the gain has nowhere to go, so
    // the loop below would only delay the frame at the one average gain; done without its
    // per-sample recursion, with the same arithmetic.
    const float average = sum / static_cast<float>(kDelay);
    for (std::size_t i = 0; i < n; ++i) {
      float out_left = delay_left[index];
      delay_left[index] = left[i];
      left[i] = std::clamp(out_left * average, -kCeiling, kCeiling);
      if (right) {
        float out_right = delay_right[index];
        delay_right[index] = right[i];
        right[i] = std::clamp(out_right * average, -kCeiling, kCeiling);
      }
      if (++index == kDelay) {
        index = 0;
      }
    }
    index_ = index;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float in_left = left[i];
    const float in_right = right ? right[i] : 0.0f;
    float x = std::fabs(in_left);
    if (right) {
      x = std::max(x, std::fabs(in_right));
    }
    float required = x > kCeiling ? kCeiling / x : 1.0f;
    if (required < 1.0f) {
      gain = std::min(gain, required);
      hold = kDelay;
    } else if (hold > 0) {
      --hold;
    } else {
      gain += (1.0f - gain) * release;
    }
    float old = history[index];
    history[index] = gain;
    sum += gain - old;
    float average = sum / static_cast<float>(kDelay);
    float out_left = delay_left[index];
    delay_left[index] = in_left;
    // In exact arithmetic the output never passes the ceiling; the clamp only absorbs rounding.
    left[i] = std::clamp(out_left * average, -kCeiling, kCeiling);
    if (right) {
      float out_right = delay_right[index];
      delay_right[index] = in_right;
      right[i] = std::clamp(out_right * average, -kCeiling, kCeiling);
    }
    if (++index == kDelay) {
      index = 0;
    }
  }
  gain_ = gain;
  hold_ = hold;
  index_ = index;
}

}  // namespace tovrin::native
