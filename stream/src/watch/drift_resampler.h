#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tovrin::stream {

/// A variable-ratio windowed-sinc converter for 10 ms stereo chunks at 48 kHz. The ratio is
/// output frames per input frame; it moves linearly from the last ratio to the new one across
/// each chunk, so small corrections do not click.
class DriftResampler {
 public:
  static constexpr std::size_t kChunkFrames = 480;
  static constexpr std::size_t kTaps = 128;
  static constexpr std::size_t kOversample = 128;
  static constexpr double kCutoff = 0.8947277;
  static constexpr double kRatioBound = 1.01;

  DriftResampler();

  /// One frame of interleaved stereo samples. A frame of any length but 960 samples, or a ratio
  /// outside 1/1.01 .. 1.01, comes back unchanged. The view lasts until the next step.
  std::span<const float> step(std::span<const float> samples, double ratio);

  /// The ratio the last chunk ended at.
  double ratio() const { return ratio_; }
  /// The converter's delay in whole sample frames.
  std::size_t delay_frames() const { return static_cast<std::size_t>(static_cast<double>(kTaps) * ratio_ * 0.5); }

 private:
  std::vector<float> table_;                   // kTaps * kOversample + 1 points over -64 .. 64
  std::array<std::vector<float>, 2> history_;  // kTaps frames before the chunk, then the chunk
  double position_;                            // next output's input position, chunk-relative
  double ratio_ = 1.0;
  std::vector<float> out_;
};

}  // namespace tovrin::stream
