/*
 * Carries out remote input on one X11 window through XTest. Positions arrive as 0..65535 on each
 * axis and are mapped onto the window's current rectangle, read anew for each call, so a moved or
 * resized window still fits. mouse_at() makes its checks on place and cover before it moves the
 * pointer, while keys, button releases and plain pointer moves go out without asking whether the
 * window is in front or covered.
 */
#include "stream/src/live/xtest_backend.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tovrin::stream {

// Adding 32767 rounds to the nearest pixel. With origin 100 and size 1920, 32768 gives 960 + 100 =
// 1060 and 65535 gives 2019; a size of 0 or 1 gives the origin.
std::int32_t map_axis(std::uint16_t value, std::int32_t origin, std::int32_t size) {
  const std::int64_t span = std::max<std::int64_t>(size - 1, 0);
  return origin + static_cast<std::int32_t>((value * span + 32767) / 65535);
}

// X numbers the middle button 2 and the right one 3, so these codes swap.
std::uint8_t x_button(std::uint16_t code) {
  switch (code) {
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 2;
    default:
      return 0;
  }
}

namespace {

std::optional<PixelSize> size_of(const std::optional<os::input::ScreenRect>& r) {
  if (!r) {
    return std::nullopt;
  }
  return PixelSize{static_cast<std::uint32_t>(r->width), static_cast<std::uint32_t>(r->height)};
}

}  // namespace

std::optional<PixelSize> XTestInjectBackend::frame_size() {
  return size_of(x_->frame_rect(window_));
}

std::optional<PixelSize> XTestInjectBackend::client_size() {
  return size_of(x_->window_rect(window_));
}

FrontRequest XTestInjectBackend::bring_to_front() {
  const int error = x_->request_active(window_);
  if (error != 0) {
    return {false, error};
  }
  // The window manager answers on its own time; a moment is enough for it.
  const auto until = std::chrono::steady_clock::now() + kFrontWait;
  while (!window_in_front() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Also reached when the wait ran out, so it reports the request as made, not the window as
  // active.
  return {true, 0};
}

bool XTestInjectBackend::send_key(std::uint16_t code, bool up) {
  const auto keycode = os::input::keycode_for_scan(code);
  return keycode != 0 && x_->key(keycode, !up);
}

bool XTestInjectBackend::send_button_up(std::uint16_t code) {
  const auto b = x_button(code);
  return b != 0 && x_->button(b, false);
}

MouseResult XTestInjectBackend::mouse_at(std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer,
                                         std::optional<std::uint16_t> button_down, std::int16_t notches,
                                         bool at_cursor) {
  if (!at_cursor && !pointer) {
    return MouseResult::NoPointer;
  }
  const auto rect = x_->window_rect(window_);
  if (!rect) {
    return MouseResult::Refused;
  }
  std::int32_t px = 0;
  std::int32_t py = 0;
  if (at_cursor) {
    const auto cursor = x_->pointer();
    if (!cursor) {
      return MouseResult::Refused;
    }
    px = cursor->first;
    py = cursor->second;
  } else {
    px = map_axis(pointer->first, rect->x, rect->width);
    py = map_axis(pointer->second, rect->y, rect->height);
  }
  // The far edges are outside: at x 100 and width 800 the last column is 899.
  if (px < rect->x || px >= rect->x + rect->width || py < rect->y || py >= rect->y + rect->height) {
    return MouseResult::OutsideWindow;
  }
  // XTest events go to whatever lies under the pointer, so a covering window would receive the
  // click.
  if (!x_->window_at(px, py, window_)) {
    return MouseResult::Covered;
  }
  // With the pointer hidden the event happens where the cursor is; otherwise the pointer goes
  // to the controller's spot first.
  if (!at_cursor && !x_->move_to(px, py)) {
    return MouseResult::Refused;
  }
  if (button_down) {
    const auto b = x_button(*button_down);
    return b != 0 && x_->button(b, true) ? MouseResult::Sent : MouseResult::Refused;
  }
  // One notch is one click of button 4 (away from the user) or 5.
  const std::uint8_t b = notches > 0 ? 4 : 5;
  return x_->clicks(b, std::abs(static_cast<int>(notches))) ? MouseResult::Sent : MouseResult::Refused;
}

bool XTestInjectBackend::send_pointer(std::uint16_t x, std::uint16_t y) {
  const auto rect = x_->window_rect(window_);
  if (!rect) {
    return false;
  }
  return x_->move_to(map_axis(x, rect->x, rect->width), map_axis(y, rect->y, rect->height));
}

}  // namespace tovrin::stream
