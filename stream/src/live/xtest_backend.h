#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "os/input/xtest_input.h"
#include "stream/src/live/injector.h"

namespace tovrin::stream {

/// Remote control on X11: the foreground is _NET_ACTIVE_WINDOW, the frame is the rectangle the
/// capture shows, and input goes through XTest.
class XTestInjectBackend final : public InjectBackend {
 public:
  XTestInjectBackend(std::unique_ptr<os::input::XTestInput> x, std::uint32_t window)
      : x_(std::move(x)), window_(window) {}

  bool window_in_front() override { return window_ != 0 && x_->active_window() == window_; }
  LocalModifiers local_modifiers() override {
    const auto held = x_->local_modifiers();
    return {held.alt, held.ctrl};
  }
  bool send_key(std::uint16_t code, bool up) override;
  bool send_button_up(std::uint16_t code) override;
  MouseResult mouse_at(std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer,
                       std::optional<std::uint16_t> button_down, std::int16_t notches, bool at_cursor) override;
  bool send_pointer(std::uint16_t x, std::uint16_t y) override;
  bool send_move(std::int16_t dx, std::int16_t dy) override { return x_->move_by(dx, dy); }
  std::optional<bool> pointer_hidden() override { return x_->cursor_transparent(); }
  std::optional<PixelSize> frame_size() override;
  std::optional<PixelSize> client_size() override;
  FrontRequest bring_to_front() override;

  /// How long the window manager gets to make the window active.
  static constexpr std::chrono::milliseconds kFrontWait{1000};

 private:
  std::unique_ptr<os::input::XTestInput> x_;
  std::uint32_t window_;
};

/// 0..65535 across `size` pixels starting at `origin`: 0 is the first pixel, 65535 the last.
std::int32_t map_axis(std::uint16_t value, std::int32_t origin, std::int32_t size);
/// The X button of a record's button code (1 left, 2 right, 3 middle); 0 for others.
std::uint8_t x_button(std::uint16_t code);

}  // namespace tovrin::stream
