#include "stream/src/watch/control_mode.h"

#include <algorithm>
#include <cmath>

#include "stream/src/control_record.h"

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

std::optional<std::uint16_t> control_code_for_x_keycode(std::uint32_t native_scan_code) {
  if (native_scan_code < 8) {
    return std::nullopt;
  }
  const std::uint32_t evdev = native_scan_code - 8;
  // Below 89 an evdev code is the key's set-1 make code; the extended keys carry the E0 prefix.
  std::uint32_t code = evdev;
  switch (evdev) {
    case 97:
      code = 0x801D;
      break;  // right Ctrl
    case 100:
      code = 0x8038;
      break;  // right Alt
    case 102:
      code = 0x8047;
      break;  // Home
    case 103:
      code = 0x8048;
      break;  // Up
    case 104:
      code = 0x8049;
      break;  // Page Up
    case 105:
      code = 0x804B;
      break;  // Left
    case 106:
      code = 0x804D;
      break;  // Right
    case 107:
      code = 0x804F;
      break;  // End
    case 108:
      code = 0x8050;
      break;  // Down
    case 109:
      code = 0x8051;
      break;  // Page Down
    case 110:
      code = 0x8052;
      break;  // Insert
    case 111:
      code = 0x8053;
      break;  // Delete
    default:
      if (evdev >= 89) {
        return std::nullopt;
      }
  }
  for (const auto& key : CONTROL_KEYS) {
    if (key.scan == code) {
      return key.scan;
    }
  }
  return std::nullopt;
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
