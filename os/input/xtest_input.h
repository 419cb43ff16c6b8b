#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>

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
  /// Alt and Ctrl (either side) the streamer holds on the keyboard now; keys this object
  /// pressed itself are not counted, though the server's key map holds them too.
  struct Modifiers {
    bool alt = false;
    bool ctrl = false;
  };
  Modifiers local_modifiers() const;
  /// The window's content rectangle; none when the window is gone.
  std::optional<ScreenRect> window_rect(std::uint32_t window) const;
  /// The window's outer frame with the window manager's decoration: the content grown by
  /// _NET_FRAME_EXTENTS, else the top-level frame window holding it. None when the window is gone.
  std::optional<ScreenRect> frame_rect(std::uint32_t window) const;
  /// Asks the window manager, as an application with the server's current time, to make
  /// `window` the active window. The X error code of the request, 0 when it went out.
  int request_active(std::uint32_t window) const;

  /// The pointer's position on the root; none when the server did not answer.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer() const;
  /// Whether the cursor image is fully transparent (a game hiding the pointer); none without an
  /// answer or without XFixes.
  std::optional<bool> cursor_transparent() const;
  /// Whether the top-level window under the root point (`x`, `y`) is `window`, holds it, or
  /// belongs to the same process; false when another window covers the spot.
  bool window_at(std::int32_t x, std::int32_t y, std::uint32_t window) const;

  bool key(std::uint8_t keycode, bool down) const;
  /// X buttons: 1 left, 2 middle, 3 right, 4 and 5 the wheel.
  bool button(std::uint8_t button, bool down) const;
  /// `count` presses and releases of `button` in one round trip.
  bool clicks(std::uint8_t button, int count) const;
  bool move_to(std::int32_t x, std::int32_t y) const;
  bool move_by(std::int16_t dx, std::int16_t dy) const;

 private:
  explicit XTestInput(std::unique_ptr<capture::XcbConnection> x);
  std::unique_ptr<capture::XcbConnection> x_;
  bool xfixes_ = false;
  mutable std::set<std::uint8_t> pressed_;  // keycodes this object holds down
};

/// The X keycode of a set-1 scan code (bit 15: the E0-prefixed keys); 0 for codes outside the table.
std::uint8_t keycode_for_scan(std::uint16_t scan);
/// The set-1 scan code of an X keycode (bit 15: the E0-prefixed keys); 0 for keys outside the table.
std::uint16_t scan_for_keycode(std::uint8_t keycode);

}  // namespace tovrin::os::input
