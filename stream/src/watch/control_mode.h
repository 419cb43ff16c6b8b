#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace tovrin::stream {

/// Where a window position lands on the picture, fitted as the view fits it, in 0..65535 units;
/// none off the picture. A missing or empty frame size counts as 16 x 9.
std::optional<std::pair<std::uint16_t, std::uint16_t>> window_to_picture_point(double x, double y, double window_width,
                                                                               double window_height,
                                                                               std::uint32_t frame_width,
                                                                               std::uint32_t frame_height);

/// Escape in control mode: a short press goes to the game, a hold of a second hands control back.
class EscapeHold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kHold = std::chrono::seconds(1);

  void pressed(Clock::time_point now);
  /// True when the release ends a short press: send Escape down and up.
  bool released(Clock::time_point now);
  /// True once the key has been held a second (control mode ends; its release sends nothing).
  bool tick(Clock::time_point now);
  void reset() { down_at_.reset(); }

 private:
  std::optional<Clock::time_point> down_at_;
};

/// The control key code of a key by its X key code (the evdev code + 8), through the control
/// key table; none for a key the table does not have.
std::optional<std::uint16_t> control_code_for_x_keycode(std::uint32_t native_scan_code);

/// A wheel turn as a record's delta: pixels / 50 or lines, rounded and limited to -100..100; 0 none.
std::optional<std::int16_t> wheel_delta(double vertical, bool in_pixels);

}  // namespace tovrin::stream
