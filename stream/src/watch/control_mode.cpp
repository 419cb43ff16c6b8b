#include "stream/src/watch/control_mode.h"

#include <algorithm>
#include <cmath>

namespace tovrin::stream {

std::optional<std::pair<std::uint16_t, std::uint16_t>> window_to_picture_point(double x, double y, double window_width,
                                                                               double window_height,
                                                                               std::uint32_t frame_width,
                                                                               std::uint32_t frame_height) {
  double w = 16;
  double h = 9;
  if (frame_width > 0 || frame_height > 0) {
    w = std::max<double>(frame_width, 1);
    h = std::max<double>(frame_height, 1);
  }
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(window_width) || !std::isfinite(window_height)) {
    return std::nullopt;
  }
  const double s = std::min(window_width / w, window_height / h);
  const double shown_w = w * s;
  const double shown_h = h * s;
  if (!(shown_w > 0) || !(shown_h > 0)) {
    return std::nullopt;
  }
  const double u = (x - (window_width - shown_w) / 2) / shown_w;
  const double v = (y - (window_height - shown_h) / 2) / shown_h;
  if (u < -0.0001 || u > 1.0001 || v < -0.0001 || v > 1.0001) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint16_t>(std::lround(std::clamp(u, 0.0, 1.0) * 65535)),
                   static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535))};
}

void EscapeHold::pressed(Clock::time_point now) {
  if (!down_at_) {
    down_at_ = now;
  }
}

bool EscapeHold::released(Clock::time_point now) {
  const auto down = down_at_;
  down_at_.reset();
  return down && now - *down < kHold;
}

bool EscapeHold::tick(Clock::time_point now) {
  if (down_at_ && now - *down_at_ >= kHold) {
    down_at_.reset();
    return true;
  }
  return false;
}

std::optional<std::int16_t> wheel_delta(double vertical, bool in_pixels) {
  if (!std::isfinite(vertical)) {
    return std::nullopt;
  }
  const double lines = in_pixels ? vertical / 50 : vertical;
  const auto delta = static_cast<std::int16_t>(std::clamp(std::round(lines), -100.0, 100.0));
  if (delta == 0) {
    return std::nullopt;
  }
  return delta;
}

}  // namespace tovrin::stream
