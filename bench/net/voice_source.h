#pragma once

// A sound that codecs take for speech: a buzz of harmonics with a wandering, jittered pitch and
// vowel-like resonances, in syllables of uneven length. Opus sends its in-band copies for it,
// which it does for almost no frames of a steady tone; and a concealed frame, which repeats the
// last pitch period, does not match what the speaker said next.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "base/named_thread.h"

namespace tovrin::bench {

/// The sound, sample by sample at 48 kHz, from its first syllable's start; peak about 1.
class VoiceLike {
 public:
  VoiceLike() : scale_(scale()) {}

  double next() {
    // Syllables of uneven length, so that no lag of a second or less lines one up with another.
    static constexpr std::array<int, 7> kSyllableMs{180, 240, 200, 260, 170, 230, 210};
    static constexpr std::array<std::array<double, 2>, 4> kVowels{{{700, 1200}, {300, 2300}, {500, 1700}, {350, 800}}};
    const int length = kSyllableMs[syllable_ % kSyllableMs.size()] * 48;
    const double u = static_cast<double>(inSyllable_) / length;
    const auto& from = kVowels[syllable_ % kVowels.size()];
    const auto& to = kVowels[(syllable_ + 1) % kVowels.size()];
    const double f1 = from[0] + (to[0] - from[0]) * u;
    const double f2 = from[1] + (to[1] - from[1]) * u;
    // Loud at each syllable's start, a dip between: never silent, so every frame is judged.
    const double envelope = 0.35 + 0.65 * std::pow(std::cos(std::numbers::pi * u), 2);
    const double t = static_cast<double>(sample_) / 48000.0;
    const double f0 =
        140.0 *
        (1 + 0.15 * std::sin(2 * std::numbers::pi * 0.7 * t) + 0.08 * std::sin(2 * std::numbers::pi * 3.1 * t + 1.0)) *
        (1 + periodJitter_);
    phase_ += f0 / 48000.0;
    if (phase_ >= 1.0) {
      phase_ -= 1.0;
      // A voice's period-to-period jitter, from a fixed generator: the same sound every run.
      seed_ = seed_ * 1664525u + 1013904223u;
      periodJitter_ = 0.03 * (static_cast<double>(seed_ >> 8) / static_cast<double>(1u << 24) - 0.5);
    }
    double sum = 0;
    for (int k = 1; k * f0 < 3800; ++k) {
      const double f = k * f0;
      const double resonance =
          1 + 3 * std::exp(-std::pow((f - f1) / 150.0, 2)) + 2 * std::exp(-std::pow((f - f2) / 200.0, 2));
      sum += resonance / k * std::sin(2 * std::numbers::pi * k * phase_);
    }
    ++sample_;
    if (++inSyllable_ >= length) {
      inSyllable_ = 0;
      ++syllable_;
    }
    return scale_ * envelope * sum;
  }

 private:
  // One over the loudest sample of its first two seconds, worked out once.
  static double scale() {
    static const double once = [] {
      VoiceLike probe(1.0);
      double most = 0;
      for (int i = 0; i < 48000 * 2; ++i) {
        most = std::max(most, std::abs(probe.next()));
      }
      return most > 0 ? 1.0 / most : 1.0;
    }();
    return once;
  }
  explicit VoiceLike(double scale) : scale_(scale) {}

  double scale_ = 1;
  double phase_ = 0;
  double periodJitter_ = 0;
  std::uint32_t seed_ = 12345;
  std::uint64_t sample_ = 0;
  int inSyllable_ = 0;
  std::size_t syllable_ = 0;
};

/// Plays `VoiceLike` into a sink at the peak given (0..1); each switch from silent to sounding
/// starts it again at a syllable's start, so an onset is sharp and alike in every round. Writes
/// only 20 ms ahead of the sound server, as onsets are timed.
class SpeechPlayer {
 public:
  explicit SpeechPlayer(const std::string& sink) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 96 * 20, static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
    int err = 0;
    pa_ = pa_simple_new(nullptr, "voice", PA_STREAM_PLAYBACK, sink.c_str(), "voice", &spec, nullptr, &attr, &err);
    if (pa_) {
      thread_ = base::NamedThread("bench-voice", [this] { run(); });
    }
  }
  ~SpeechPlayer() {
    stop_.store(true);
    thread_.join_for();
    if (pa_) {
      pa_simple_free(pa_);
    }
  }
  SpeechPlayer(const SpeechPlayer&) = delete;
  SpeechPlayer& operator=(const SpeechPlayer&) = delete;
  bool ok() const { return pa_ != nullptr; }
  void setPeak(double peak) { peak_.store(peak); }

 private:
  void run() {
    std::vector<std::int16_t> buf(480);
    VoiceLike voice;
    double was = 0;
    while (!stop_.load()) {
      const double peak = peak_.load();
      if (peak > 0 && was == 0) {
        voice = VoiceLike();
      }
      was = peak;
      for (auto& s : buf) {
        s = static_cast<std::int16_t>(std::lround(std::clamp(peak * voice.next(), -1.0, 1.0) * 32767.0));
      }
      int err = 0;
      if (pa_simple_write(pa_, buf.data(), buf.size() * sizeof(std::int16_t), &err) < 0) {
        return;
      }
    }
  }
  pa_simple* pa_ = nullptr;
  std::atomic<double> peak_{0};
  std::atomic<bool> stop_{false};
  base::NamedThread thread_;
};

}  // namespace tovrin::bench
