#pragma once

#include <cmath>
#include <cstddef>

namespace tovrin::native {

/// Second-order Butterworth high-pass at 90 Hz for 48 kHz: removes rumble and DC before the
/// suppressor. Tiny outputs are flushed to 0 so the recursion never runs into denormals.
class HighPass {
 public:
  void process(float* x, std::size_t n) {
    constexpr float b0 = 0.99170417f, b1 = -1.98340833f, b2 = 0.99170417f;
    constexpr float a1 = -1.98333955f, a2 = 0.98347718f;
    for (std::size_t i = 0; i < n; ++i) {
      float in = x[i];
      float y = b0 * in + b1 * x1_ + b2 * x2_ - a1 * y1_ - a2 * y2_;
      if (std::fabs(y) < 1e-20f) {
        y = 0;
      }
      x2_ = x1_;
      x1_ = in;
      y2_ = y1_;
      y1_ = y;
      x[i] = y;
    }
  }

 private:
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace tovrin::native
