#pragma once

// A sound that codecs take for speech: a buzz of harmonics with a wandering, jittered pitch and
// vowel-like resonances, in syllables of uneven length. Opus sends its in-band copies for it,
// which it does for almost no frames of a steady tone; and a concealed frame, which repeats the
// last pitch period, does not match what the speaker said next.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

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

}  // namespace tovrin::bench
