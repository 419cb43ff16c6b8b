#pragma once

#include <array>
#include <cstdint>

#include "native/src/capture/dsp_common.h"

struct SpeexPreprocessState_;

namespace tovrin::native {

/// The standard noise suppressor of the chain (speexdsp's preprocessor standing in for the
/// recurrent-network model): 480 samples at 48 kHz in the 16-bit range in, 480 cleaned samples
/// in the same range and the frame's voice probability out. All state is allocated up front.
class StandardFilter {
 public:
  StandardFilter();
  ~StandardFilter();
  StandardFilter(const StandardFilter&) = delete;
  StandardFilter& operator=(const StandardFilter&) = delete;

  /// `in` and `out` hold kFrameSize samples scaled to ±32768; they may be the same buffer.
  float process(const float* in, float* out);
  /// The same on samples normalised to -1..1, as the chain holds them: scaled straight into the
  /// suppressor's 16-bit frame and back, with no float frame in the 16-bit range in between.
  float process_normalised(const float* in, float* out);

  std::array<float, kFrameSize>& input() { return input_; }
  std::array<float, kFrameSize>& output() { return output_; }

 private:
  float run();

  SpeexPreprocessState_* state_;
  std::array<std::int16_t, kFrameSize> pcm_{};
  std::array<float, kFrameSize> input_{};
  std::array<float, kFrameSize> output_{};
};

}  // namespace tovrin::native
