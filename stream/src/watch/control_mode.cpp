/*
 * Runs the viewer's side of remote control as three states, Off, Granted and Controlling, and
 * turns local input into records for the sender. A grant allows control, the user or a script
 * takes it, and holding Escape drops back to Granted, while over() goes to Off. State changes go
 * through set_state(), which switches the sender, the flags and the hooks together. While look is
 * on, relative moves replace pointer positions. tick() has to be called regularly, because it
 * detects the Escape hold, sends positions that were skipped for spacing and signals that held
 * inputs are still alive.
 */
#include "stream/src/watch/control_mode.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "stream/src/control_record.h"
#include "stream/src/watch/watch_view.h"

namespace tovrin::stream {

// Maps a window point to 0..65535 across the shown picture, independent of its size. With the
// picture at x = 100 and 800 wide, x = 500 gives u = 0.5 and 32768. Points outside the picture
// give none.
std::optional<std::pair<std::uint16_t, std::uint16_t>> window_to_picture_point(double x, double y, double window_width,
                                                                               double window_height,
                                                                               std::uint32_t frame_width,
                                                                               std::uint32_t frame_height) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(window_width) || !std::isfinite(window_height)) {
    return std::nullopt;
  }
  // The point is read against the picture as the view shows it.
  const ViewRect shown = picture_area(window_width, window_height, frame_width, frame_height);
  // Written as a negated comparison so that NaN is refused along with zero, before the divisions
  // below.
  if (!(shown.width > 0) || !(shown.height > 0)) {
    return std::nullopt;
  }
  const double u = (x - shown.x) / shown.width;
  const double v = (y - shown.y) / shown.height;
  // The small tolerance accepts edge points that rounding pushed just outside; the clamp then
  // brings them back into range.
  if (u < -0.0001 || u > 1.0001 || v < -0.0001 || v > 1.0001) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint16_t>(std::lround(std::clamp(u, 0.0, 1.0) * 65535)),
                   static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535))};
}

void EscapeHold::pressed(Clock::time_point now) {
  // Key repeat sends further presses; keeping the first time stops them from restarting the hold.
  if (!down_at_) {
    down_at_ = now;
  }
}

// True only for a short tap. After tick() has reported a hold, down_at_ is empty, so the release
// that follows is not taken for a tap.
bool EscapeHold::released(Clock::time_point now) {
  const auto down = down_at_;
  down_at_.reset();
  return down && now - *down < kHold;
}

bool EscapeHold::tick(Clock::time_point now) {
  // Clearing the time makes one hold report once.
  if (down_at_ && now - *down_at_ >= kHold) {
    down_at_.reset();
    return true;
  }
  return false;
}

// X keycodes are evdev codes plus 8: keycode 38 is evdev 30 and gives 0x1E, while 113 is evdev 105
// and gives 0x804B, where the high bit marks an extended key.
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
  // Only keys listed in CONTROL_KEYS may be sent, so a code missing there is refused even if it
  // was mapped above.
  for (const auto& key : CONTROL_KEYS) {
    if (key.scan == code) {
      return key.scan;
    }
  }
  return std::nullopt;
}

// Pixels count 50 to a step: 120 gives 2.4 and so 2, while 20 rounds to 0 and gives none. No
// remainder is carried to the next event. The clamp comes before the cast, so huge values still
// fit.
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

namespace {

// Least time between pointer records sent straight from pointer events.
constexpr auto kPointerSpacing = std::chrono::milliseconds(4);

}  // namespace

ControlMode::ControlMode(std::shared_ptr<ControlSender> sender, ControlHooks hooks, std::optional<ScriptTrigger> script,
                         std::function<Clock::time_point()> now, std::shared_ptr<spdlog::logger> log)
    : sender_(std::move(sender)),
      hooks_(std::move(hooks)),
      script_(std::move(script)),
      now_(std::move(now)),
      log_(std::move(log)) {}

// Gives the cursor back if look was still on.
ControlMode::~ControlMode() {
  release_clip();
}

void ControlMode::granted(const Grant& grant, bool closing, bool showing) {
  if (closing) {
    return;
  }
  // Comes before set_state(), because a grant that arrives while controlling disables the sender
  // there and the releases have to go out first.
  release_held();
  look_requested_ = false;
  log_->info("watch: control granted to={}", grant.to);
  if (hooks_.grant) {
    hooks_.grant(grant);
  }
  taken_back_at_.reset();
  set_state(ControlState::Granted);
  script_takes_control(showing, closing);
}

void ControlMode::take_control(bool closing) {
  if (state_ != ControlState::Granted || closing) {
    return;
  }
  mode_on();
}

void ControlMode::mode_on() {
  log_->info("watch: control mode on pid={}", static_cast<long>(::getpid()));
  // Forgetting the last position makes the first one of this control period go out even if the
  // pointer has not moved.
  last_sent_.reset();
  last_sent_at_.reset();
  escape_.reset();
  set_state(ControlState::Controlling);
  if (script_) {
    // The trigger is moved out and cleared, so the script starts once and later grants do not take
    // control by themselves.
    auto trigger = std::move(*script_);
    script_.reset();
    (void)trigger.try_send(ScriptStart{});
  }
}

void ControlMode::script_takes_control(bool showing, bool closing) {
  if (script_ && state_ == ControlState::Granted && showing && !closing) {
    log_->info("watch: the control script takes control");
    mode_on();
  }
}

void ControlMode::over(bool taken_back) {
  if (state_ == ControlState::Off) {
    return;
  }
  // The releases must precede the change to Off, which disables the sender.
  release_held();
  escape_.reset();
  look_requested_ = false;
  set_state(ControlState::Off);
  log_->info("watch: control over taken_back={} unknown_keys={} rel_sent={} raw_absolute={} look_changes={}",
             taken_back, unknown_keys_, moves_sent_, hooks_.raw_absolute_moves ? hooks_.raw_absolute_moves() : 0,
             look_changes_);
  if (hooks_.control_ended) {
    hooks_.control_ended();
  }
  if (taken_back) {
    taken_back_at_ = now_();
  }
}

void ControlMode::set_state(ControlState state) {
  // Setting the same state again does nothing, so the hooks run on real changes only.
  if (state == state_) {
    return;
  }
  state_ = state;
  const bool on = state == ControlState::Controlling;
  sender_->set_enabled(on);
  if (!on) {
    sender_->flush_log();
  }
  control_flag_->store(on);
  if (hooks_.raw_mouse_mode) {
    hooks_.raw_mouse_mode(on);
  }
  // Runs after state_ is updated: leaving Controlling thereby turns look off and releases the
  // cursor.
  set_look();
  if (hooks_.write_state) {
    hooks_.write_state(state);
  }
}

// Look needs control, a request and focus, so this is called again whenever one of them changes.
// The request survives a loss of focus, and look returns when focus does.
void ControlMode::set_look() {
  const bool desired = controlling() && look_requested_ && focused_;
  if (desired == look_on_) {
    return;
  }
  look_on_ = desired;
  ++look_changes_;
  look_flag_->store(desired);
  if (desired) {
    // The position from before look is dropped, so nothing is sent from it afterwards; a new
    // pointer event has to supply one.
    pointer_.reset();
    last_sent_.reset();
    pointer_over_ = false;
    clip();
    clip_held_ = true;  // also after a failed clip: its release is harmless
    log_->info("watch: look on");
  } else {
    release_clip();
    log_->info("watch: look off");
  }
}

// A missing hook counts as no window. A failed clip is only logged, and look stays on.
void ControlMode::clip() {
  const ClipResult result = hooks_.clip_cursor ? hooks_.clip_cursor() : ClipResult::NoWindow;
  switch (result) {
    case ClipResult::NoWindow:
      log_->warn("watch: look on before the window was known; the cursor is not clipped");
      break;
    case ClipResult::NoRectangle:
      log_->warn("watch: the window's rectangle was not read; the cursor is not clipped");
      break;
    case ClipResult::Refused:
      log_->warn("watch: the cursor was not clipped");
      break;
    case ClipResult::Clipped:
      break;
  }
}

void ControlMode::release_clip() {
  if (clip_held_) {
    // Cleared first, so repeated calls release the cursor once.
    clip_held_ = false;
    if (hooks_.release_clip) {
      hooks_.release_clip();
    }
  }
}

// Renews the clip while look is on; clip_held_ stays set throughout.
void ControlMode::reclip() {
  if (clip_held_) {
    if (hooks_.release_clip) {
      hooks_.release_clip();
    }
    clip();
  }
}

void ControlMode::focus(bool focused) {
  if (!focused) {
    // The key-up events may go to another window after focus is lost, so held inputs are released
    // now.
    release_held();
  }
  focused_ = focused;
  set_look();
}

void ControlMode::look_requested(bool on) {
  if (state_ == ControlState::Off) {
    return;
  }
  // A request made while only Granted is remembered and takes effect once control is taken.
  look_requested_ = on;
  set_look();
}

// Needs pointer_ to be set. The position counts as sent whatever the sender returns.
void ControlMode::send_pointer(bool reliable) {
  last_sent_ = pointer_;
  last_sent_at_ = now_();
  (void)sender_->send(ControlPointer{pointer_->first, pointer_->second}, reliable);
}

void ControlMode::send_pointer_if_moved() {
  if (look_on_ || !pointer_ || last_sent_ == pointer_) {
    return;
  }
  send_pointer(false);
}

void ControlMode::send_pointer_if_changed_reliable() {
  if (!look_on_ && pointer_ && pointer_ != last_sent_) {
    send_pointer(true);
  }
}

void ControlMode::pointer(std::optional<Point> point) {
  if (look_on_) {
    return;
  }
  pointer_over_ = point.has_value();
  // Leaving the picture passes no point; the last known position is kept for later records.
  if (point) {
    pointer_ = point;
  }
  // After a send at 0 ms, a move at 2 ms is only stored and one at 4 ms goes out. If no further
  // move comes, tick() sends the stored position.
  if (controlling() && (!last_sent_at_ || now_() - *last_sent_at_ >= kPointerSpacing)) {
    send_pointer_if_moved();
  }
}

void ControlMode::button(std::uint16_t code, bool pressed) {
  if (!controlling()) {
    return;
  }
  if (pressed) {
    // Only presses need the pointer over the picture. A release is handled anywhere, so a drag
    // that ends outside does not leave the button held.
    if (!pointer_over_ && !look_on_) {
      return;
    }
    if (!held_.press(HeldKind::Button, code)) {
      return;
    }
    if (!look_on_ && pointer_) {
      send_pointer(true);  // the button lands where the streamer's pointer is
    }
    (void)sender_->send(ControlButton{code, true, 0});
  } else {
    if (!held_.release(HeldKind::Button, code)) {
      return;
    }
    send_pointer_if_changed_reliable();
    (void)sender_->send(ControlButton{code, false, 0});
  }
}

void ControlMode::wheel(double vertical, bool in_pixels) {
  if (!controlling() || (!pointer_over_ && !look_on_)) {
    return;
  }
  const auto delta = wheel_delta(vertical, in_pixels);
  if (!delta) {
    return;
  }
  // Puts the streamer's pointer in place before the wheel record, so the scroll happens under it.
  if (!look_on_ && pointer_) {
    send_pointer(true);
  }
  (void)sender_->send(ControlWheel{*delta, 0});
}

void ControlMode::key(std::optional<std::uint16_t> code, bool pressed) {
  if (!controlling()) {
    return;
  }
  const auto now = now_();
  // Escape is not forwarded when pressed, since it may become a hold. A short tap sends press and
  // release together on key-up; a hold is left to tick().
  if (code == kEscape) {
    if (pressed) {
      escape_.pressed(now);
    } else if (escape_.released(now)) {
      (void)sender_->send(ControlKey{kEscape, true, 0});
      (void)sender_->send(ControlKey{kEscape, false, 0});
    }
    return;
  }
  if (!code) {
    if (pressed) {
      ++unknown_keys_;
    }
    return;
  }
  if (pressed) {
    // Goes out only if held_ accepts the press, and the release below only if the key was held,
    // which keeps the records paired.
    if (held_.press(HeldKind::Key, *code)) {
      (void)sender_->send(ControlKey{*code, true, 0});
    }
  } else if (held_.release(HeldKind::Key, *code)) {
    (void)sender_->send(ControlKey{*code, false, 0});
  }
}

void ControlMode::tick() {
  if (!controlling()) {
    return;
  }
  if (escape_.tick(now_())) {
    // Released while the sender is still enabled. The state returns to Granted, so control can be
    // taken again without a new grant.
    release_held();
    log_->info("watch: control mode off (Escape held) unknown_keys={}", unknown_keys_);
    set_state(ControlState::Granted);
    return;
  }
  send_pointer_if_moved();
  // Sent only while a key or button is held.
  if (!held_.held().empty()) {
    (void)sender_->send_alive();
  }
}

void ControlMode::look_move(std::int16_t dx, std::int16_t dy) {
  if (look_on_ && sender_->send(ControlMove{dx, dy})) {
    ++moves_sent_;
  }
}

void ControlMode::release_held() {
  // Works from a copy and empties held_ before sending, so a second call finds nothing to release.
  const auto held = held_.held();
  held_ = HeldInputs{};
  if (held.empty()) {
    return;
  }
  send_pointer_if_changed_reliable();
  for (const auto& [kind, code] : held) {
    if (kind == HeldKind::Key) {
      (void)sender_->send(ControlKey{code, false, 0});
    } else {
      (void)sender_->send(ControlButton{code, false, 0});
    }
  }
}

}  // namespace tovrin::stream
