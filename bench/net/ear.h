#pragma once

// What a listener hears, from a sound-server sink's monitor: when a tone starts, and over a steady
// tone the gaps and the frames that are off its level.

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/named_thread.h"
#include "bench/support/measures.h"

namespace tovrin::bench {

/// A steady tone as it came out: the longest run under a tenth of its level's power (-10 dB), and
/// the share of 20 ms frames with a 5 ms stretch under a quarter (-6 dB) or over four times it.
struct Steadiness {
  double longestGapMs = 0;
  double offFramesPct = 0;
  double seconds = 0;
};

class Ear {
 public:
  static constexpr int kRate = 48000;

  explicit Ear(const std::string& source) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), 960};
    int err = 0;
    pa_ = pa_simple_new(nullptr, "bench-ear", PA_STREAM_RECORD, source.c_str(), "ear", &spec, nullptr, &attr, &err);
    if (pa_) {
      thread_ = base::NamedThread("bench-ear", [this] { run(); });
    }
  }
  ~Ear() {
    stop_.store(true);
    thread_.join_for();
    if (pa_) {
      pa_simple_free(pa_);
    }
  }
  Ear(const Ear&) = delete;
  Ear& operator=(const Ear&) = delete;

  bool ok() const { return pa_ != nullptr; }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    blockTimes_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  /// When the first sample louder than `threshold` (0..1) came since `clear`.
  std::optional<std::chrono::steady_clock::time_point> onset(double threshold) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      if (std::abs(samples_[i]) > threshold * 32768.0) {
        const std::size_t after = kBlock - i % kBlock;
        return blockTimes_[i / kBlock] - std::chrono::microseconds(after * 1'000'000 / kRate);
      }
    }
    return std::nullopt;
  }
  /// What was recorded since `clear`, read as one steady tone.
  Steadiness steadiness() const {
    constexpr std::size_t kWindow = kRate / 200;  // 5 ms
    std::vector<double> power;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t at = 0; at + kWindow <= samples_.size(); at += kWindow) {
        double sum = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) {
          sum += static_cast<double>(samples_[i]) * samples_[i];
        }
        power.push_back(sum / kWindow);
      }
    }
    Steadiness out;
    out.seconds = static_cast<double>(power.size()) * 0.005;
    const double level = quantile(power, 0.5);
    if (power.empty() || level <= 0) {
      out.longestGapMs = out.seconds * 1000;
      out.offFramesPct = 100;
      return out;
    }
    std::size_t run = 0;
    std::size_t longest = 0;
    for (const double p : power) {
      run = p < level * 0.1 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    out.longestGapMs = static_cast<double>(longest) * 5.0;
    std::size_t frames = 0;
    std::size_t off = 0;
    for (std::size_t at = 0; at + 4 <= power.size(); at += 4, ++frames) {
      bool bad = false;
      for (std::size_t i = at; i < at + 4; ++i) {
        bad = bad || power[i] < level * 0.25 || power[i] > level * 4;
      }
      off += bad ? 1 : 0;
    }
    out.offFramesPct = frames ? 100.0 * static_cast<double>(off) / static_cast<double>(frames) : 0;
    return out;
  }

 private:
  static constexpr std::size_t kBlock = 480;

  void run() {
    std::int16_t buf[kBlock];
    while (!stop_.load()) {
      int err = 0;
      if (pa_simple_read(pa_, buf, sizeof(buf), &err) < 0) {
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), buf, buf + kBlock);
      blockTimes_.push_back(now);
    }
  }

  pa_simple* pa_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  std::vector<std::chrono::steady_clock::time_point> blockTimes_;
  base::NamedThread thread_;
};

}  // namespace tovrin::bench
