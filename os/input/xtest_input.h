#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tovrin::os::capture {
class XcbConnection;
}

namespace tovrin::os::input {

/// A window's content in root coordinates.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

/// Synthetic keyboard and mouse input through the XTest extension, and the few desktop facts
/// remote control needs. One thread uses it.
class XTestInput {
 public:
  /// Null without a display or without XTest.
  static std::unique_ptr<XTestInput> open();
  ~XTestInput();
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  /// The root's _NET_ACTIVE_WINDOW, 0 when none.
  std::uint32_t active_window() const;
  /// The local keyboard holds Alt or Ctrl now (either side).
  bool alt_or_ctrl_held() const;
  /// The window's content rectangle; none when the window is gone.
  std::optional<ScreenRect> window_rect(std::uint32_t window) const;

  bool key(std::uint8_t keycode, bool down) const;
  /// X buttons: 1 left, 2 middle, 3 right, 4 and 5 the wheel.
  bool button(std::uint8_t button, bool down) const;
  bool move_to(std::int32_t x, std::int32_t y) const;

 private:
  explicit XTestInput(std::unique_ptr<capture::XcbConnection> x);
  std::unique_ptr<capture::XcbConnection> x_;
};

/// The X keycode of a set-1 scan code (bit 15: the E0-prefixed keys); 0 for codes outside the table.
std::uint8_t keycode_for_scan(std::uint16_t scan);

}  // namespace tovrin::os::input
