/*
 * Resamples stereo chunks by a ratio close to 1. The constructor tabulates a windowed sinc; step
 * then puts the newest 128 old frames ahead of the new chunk, walks position_ across them and sums
 * 128 weighted inputs per channel for an output frame. position_, ratio_ and the history carry
 * over between calls, so chunks must come in stream order.
 */
#include "stream/src/watch/drift_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovrin::stream {

namespace {

constexpr double kHalf = static_cast<double>(DriftResampler::kTaps) / 2;

double blackman_harris(double u) {
  const double a = 2 * std::numbers::pi * u;
  return 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
}

}  // namespace

DriftResampler::DriftResampler() : position_(-kHalf) {
  const std::size_t points = kTaps * kOversample + 1;
  table_.resize(points);
  for (std::size_t i = 0; i < points; ++i) {
    const double x = static_cast<double>(i) / kOversample - kHalf;
    const double arg = std::numbers::pi * kCutoff * x;
    // x is 0 at the table's centre, where sin(arg) / arg would be 0 / 0.
    const double sinc = x == 0 ? 1.0 : std::sin(arg) / arg;
    const double w = blackman_harris((x + kHalf) / static_cast<double>(kTaps));
    table_[i] = static_cast<float>(kCutoff * sinc * w * w);
  }
  for (auto& channel : history_) {
    channel.assign(kTaps + kChunkFrames, 0.0f);
  }
  out_.reserve(2 * (static_cast<std::size_t>(kChunkFrames * kRatioBound) + 10));
}

std::span<const float> DriftResampler::step(std::span<const float> samples, double ratio) {
  out_.clear();
  const bool usable =
      samples.size() == 2 * kChunkFrames && std::isfinite(ratio) && ratio >= 1.0 / kRatioBound && ratio <= kRatioBound;
  if (!usable) {
    // The filter state stays untouched, so the next usable chunk continues from the last usable
    // one.
    out_.assign(samples.begin(), samples.end());
    return out_;
  }
  for (std::size_t c = 0; c < 2; ++c) {
    auto& buf = history_[c];
    std::copy(buf.end() - kTaps, buf.end(), buf.begin());
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
      buf[kTaps + i] = samples[2 * i + c];
    }
  }
  const double from = ratio_;
  const auto half = static_cast<long>(kHalf);
  const auto last = static_cast<double>(kChunkFrames) - kHalf;  // the newest input the kernel can reach
  // Positions here run from -64 to just under 416. At 415.5 the base is 543, and j = 64 reads
  // index 607, the last of the 608 frames.
  while (position_ < last) {
    const double n = std::floor(position_);
    const double frac = position_ - n;
    const auto base = static_cast<long>(n) + static_cast<long>(kTaps);
    // Every tap shares the same place between two table points: find it once per output.
    const double at = frac * kOversample;
    const auto ti = static_cast<std::size_t>(at);
    const auto tf = static_cast<float>(at - static_cast<double>(ti));
    float acc[2] = {0.0f, 0.0f};
    for (long j = -half + 1; j <= half; ++j) {
      // This table point stands for frac - j, the distance from input n + j: j = 64 starts at ti,
      // j = -63 at ti + 16256.
      const std::size_t t = ti + static_cast<std::size_t>(half - j) * kOversample;
      const float k = table_[t] + (table_[t + 1] - table_[t]) * tf;
      const auto idx = static_cast<std::size_t>(base + j);
      acc[0] += history_[0][idx] * k;
      acc[1] += history_[1][idx] * k;
    }
    out_.push_back(acc[0]);
    out_.push_back(acc[1]);
    const double through = std::clamp((position_ + kHalf) / static_cast<double>(kChunkFrames), 0.0, 1.0);
    const double now = from + (ratio - from) * through;
    position_ += 1.0 / now;
  }
  position_ -= static_cast<double>(kChunkFrames);
  ratio_ = ratio;
  return out_;
}

}  // namespace tovrin::stream
