#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "stream/src/control_record.h"
#include "stream/src/watch/control_script.h"
#include "stream/src/watch/control_sender.h"
#include "stream/src/watch/watch_input.h"
#include "stream/src/wire_enums.h"

namespace spdlog {
class logger;
}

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

/// How confining the cursor to the window went.
enum class ClipResult { NoWindow, NoRectangle, Refused, Clipped };

/// What the control state drives outside itself; every hook may be empty.
struct ControlHooks {
  /// The session's commands: a grant to open the control connection, and its end.
  std::function<void(const Grant&)> grant;
  std::function<void()> control_ended;
  /// A FromWatchControl line (the window drops it once closed).
  std::function<void(ControlState)> write_state;
  std::function<ClipResult()> clip_cursor;
  std::function<void()> release_clip;
  /// The raw mouse takes input only while controlling.
  std::function<void(bool controlling)> raw_mouse_mode;
  std::function<std::uint64_t()> raw_absolute_moves;
};

/// The window's side of remote control: the control state, input to records, the Escape rule,
/// mouse look and the cursor clip. Lives on the window's thread.
class ControlMode {
 public:
  using Clock = std::chrono::steady_clock;
  using Point = std::pair<std::uint16_t, std::uint16_t>;
  static constexpr std::uint16_t kEscape = 0x01;

  ControlMode(std::shared_ptr<ControlSender> sender, ControlHooks hooks, std::optional<ScriptTrigger> script,
              std::function<Clock::time_point()> now, std::shared_ptr<spdlog::logger> log);
  ~ControlMode();
  ControlMode(const ControlMode&) = delete;
  ControlMode& operator=(const ControlMode&) = delete;

  /// `closing`: the window is closing; `showing`: the picture shows.
  void granted(const Grant& grant, bool closing, bool showing);
  void take_control(bool closing);
  void script_takes_control(bool showing, bool closing);
  void over(bool taken_back);

  /// `code` is the key's control code, none for a key the table lacks.
  void key(std::optional<std::uint16_t> code, bool pressed);
  /// A cursor position mapped onto the picture; none off the picture.
  void pointer(std::optional<Point> point);
  /// 1 left, 2 right, 3 middle.
  void button(std::uint16_t code, bool pressed);
  void wheel(double vertical, bool in_pixels);
  /// Every 20 ms while controlling.
  void tick();
  void look_requested(bool on);
  void look_move(std::int16_t dx, std::int16_t dy);
  void focus(bool focused);
  /// The window moved or resized: a held clip follows it.
  void reclip();
  /// The window goes: the clip is given up.
  void release_clip();

  ControlState state() const { return state_; }
  bool controlling() const { return state_ == ControlState::Controlling; }
  bool look_on() const { return look_on_; }
  bool focused() const { return focused_; }
  bool look_is_requested() const { return look_requested_; }
  const std::optional<Clock::time_point>& taken_back_at() const { return taken_back_at_; }
  std::uint64_t unknown_keys() const { return unknown_keys_; }
  std::uint64_t moves_sent() const { return moves_sent_; }
  std::uint64_t look_changes() const { return look_changes_; }
  /// Read by the event filter and the raw mouse thread.
  const std::shared_ptr<std::atomic<bool>>& control_flag() const { return control_flag_; }
  const std::shared_ptr<std::atomic<bool>>& look_flag() const { return look_flag_; }

 private:
  void mode_on();
  void set_state(ControlState state);
  void set_look();
  void clip();
  void release_held();
  void send_pointer(bool reliable);
  void send_pointer_if_moved();
  void send_pointer_if_changed_reliable();

  std::shared_ptr<ControlSender> sender_;
  ControlHooks hooks_;
  std::optional<ScriptTrigger> script_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<spdlog::logger> log_;
  ControlState state_ = ControlState::Off;
  HeldInputs held_;
  std::optional<Point> pointer_;
  bool pointer_over_ = false;
  std::optional<Point> last_sent_;
  std::optional<Clock::time_point> last_sent_at_;
  EscapeHold escape_;
  std::optional<Clock::time_point> taken_back_at_;
  bool look_requested_ = false;
  bool focused_ = true;
  bool look_on_ = false;
  bool clip_held_ = false;
  std::uint64_t unknown_keys_ = 0;
  std::uint64_t moves_sent_ = 0;
  std::uint64_t look_changes_ = 0;
  std::shared_ptr<std::atomic<bool>> control_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> look_flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tovrin::stream
