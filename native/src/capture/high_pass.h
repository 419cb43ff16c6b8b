#pragma once

#include <cmath>
#include <cstddef>

namespace tovrin::native {

/// Second-order Butterworth high-pass at 90 Hz for 48 kHz: removes rumble and DC before the
/// suppressor. Tiny outputs are flushed to 0 so the recursion never runs into denormals.
class HighPass {
 public:
  void process(float* x, std::size_t n) { process(x, x, n); }
  /// `in` and `out` may be the same buffer. The state lives in locals for the loop: through the
  /// members every sample would store and reload it, since `out` might alias them.
  void process(const float* in, float* out, std::size_t n) {
    constexpr float b0 = 0.99170417f, b1 = -1.98340833f, b2 = 0.99170417f;
    constexpr float a1 = -1.98333955f, a2 = 0.98347718f;
    float x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
    for (std::size_t i = 0; i < n; ++i) {
      float v = in[i];
      float y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      if (std::fabs(y) < 1e-20f) {
        y = 0;
      }
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      out[i] = y;
    }
    x1_ = x1;
    x2_ = x2;
    y1_ = y1;
    y2_ = y2;
  }

 private:
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace tovrin::native
