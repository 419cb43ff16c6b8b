/*
 * Turns control records into key and mouse events for one window and keeps track of what must come
 * up again. A packet passes the sender check, decoding, ordering and the foreground test before it
 * reaches the backend, and its fate comes back as a word and a counter. Keys and buttons that are
 * down sit in one list; when the window loses the front they move to a second list of owed ups,
 * paid once it is back. The tick does this upkeep when no packets come, and end() must be the last
 * call.
 */
#include "stream/src/live/injector.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>

#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

auto log() {
  return logger(target::kLive);
}

// Set-1 scan codes with bit 15 for the extended keys: right Ctrl is left Ctrl's 0x1D plus 0x8000,
// so 0x801D.
constexpr std::uint16_t kEscape = 0x01;
constexpr std::uint16_t kTab = 0x0F;
constexpr std::uint16_t kSpace = 0x39;
constexpr std::uint16_t kF4 = 0x3E;
constexpr std::uint16_t kCtrlLeft = 0x1D;
constexpr std::uint16_t kCtrlRight = 0x801D;
constexpr std::uint16_t kAltLeft = 0x38;
constexpr std::uint16_t kAltRight = 0x8038;

bool known_key(std::uint16_t code) {
  return std::any_of(CONTROL_KEYS.begin(), CONTROL_KEYS.end(), [&](const auto& k) { return k.scan == code; });
}

}  // namespace

// The difference wraps, so 2 comes after 0xFFFFFFFF (2 - 0xFFFFFFFF = 3). Two numbers exactly 2^31
// apart come after each other in neither direction.
bool seq_after(std::uint32_t a, std::uint32_t b) {
  return a != b && static_cast<std::int32_t>(a - b) > 0;
}

// The backend is kept by reference and must outlive the injector.
Injector::Injector(InjectBackend& backend, const InjectTarget& target, std::function<void(const FromLive&)> report)
    : backend_(backend),
      target_(target),
      is_window_(target.kind != InjectKind::Screen && target.has_window),
      report_(std::move(report)) {}

// Looks for keys only; button 1 and the Escape key share the code 0x01 and differ by their kind.
bool Injector::holds(std::uint16_t code) const {
  return std::find(held_.begin(), held_.end(), Held{HeldKind::Key, code}) != held_.end();
}

// The old controller's keys are released before the new identity is stored, so they do not stay
// down under the next one. Naming the same controller again keeps its held keys and its place in
// the order.
void Injector::set_controller(const std::optional<std::string>& identity, std::int64_t now_ms) {
  if (identity != controller_) {
    release_all();
    log()->info("live: control controller controller={} pid={}", identity.value_or("none"), ::getpid());
    controller_ = identity;
    // The next sender has numbers of its own; measured against the old ones, its first records
    // could pass for late.
    lossy_seen_ = false;
    reliable_seen_ = false;
    last_pointer_.reset();
    // A new controller learns the look state at once, changed or not.
    if (!track_cursor_look(now_ms) && controller_) {
      // Reached only when tracking changed nothing, as a change has already queued its own record.
      queue_look_record(look_, now_ms);
    }
  }
  // Also a controller named again: the rectangles show how the capture and the window relate.
  if (controller_ && is_window_) {
    log_rectangles();
  }
  if (controller_ && target_.kind == InjectKind::TestWindow && !front_asked_) {
    front_asked_ = true;
    test_window_to_front();
  }
  report(now_ms, false);
  look_keepalive(now_ms);
}

// Brings look_ in line with the window's pointer and returns whether it changed. A pointer state
// that cannot be read counts as visible, so look mode never stays on by guesswork.
bool Injector::track_cursor_look(std::int64_t now_ms) {
  if (!controller_ || !in_front()) {
    // Losing the front or the controller, or streaming a screen, always ends the look.
    if (look_) {
      look_off(now_ms);
      return true;
    }
    return false;
  }
  const auto hidden = backend_.pointer_hidden();
  if (!hidden) {
    if (look_) {
      look_off(now_ms);
      return true;
    }
    return false;
  }
  if (*hidden == look_) {
    return false;
  }
  if (!*hidden) {
    look_off(now_ms);
    return true;
  }
  look_ = true;
  ++c_.look_changes;
  c_.look = true;
  log()->info("live: control: look on");
  queue_look_record(true, now_ms);
  return true;
}

void Injector::look_off(std::int64_t now_ms) {
  look_ = false;
  ++c_.look_changes;
  c_.look = false;
  log()->info("live: control: look off");
  // The look also ends because the controller left, and then there is nobody to tell.
  if (controller_) {
    queue_look_record(false, now_ms);
  }
}

// The sequence runs on across controllers. The time is noted for every record, so the keepalive
// counts from the last one of either kind.
void Injector::queue_look_record(bool on, std::int64_t now_ms) {
  ++look_seq_;
  queued_looks_.push_back(encode_control_record({now_micros(), look_seq_, ControlLook{on}}));
  last_look_sent_ms_ = now_ms;
}

// Repeats the on state only: after a record at 5000 the next is due at 6000. Off is not repeated.
void Injector::look_keepalive(std::int64_t now_ms) {
  if (look_ && controller_ && (!last_look_sent_ms_ || now_ms - *last_look_sent_ms_ >= kLookKeepaliveMs)) {
    queue_look_record(true, now_ms);
  }
}

void Injector::log_rectangles() {
  // Leaves before the backend is asked for sizes that nobody would see.
  if (!log()->should_log(spdlog::level::info)) {
    return;
  }
  const auto text = [](const std::optional<PixelSize>& s) {
    return s ? fmt::format("{}x{}", s->width, s->height) : std::string("none");
  };
  const auto capture = text(target_.capture);
  const auto frame = text(backend_.frame_size());
  log()->info("live: control: rectangles capture={} frame={} client={} capture_is_frame={}", capture, frame,
              text(backend_.client_size()), capture == frame);
}

// Success is judged by testing the front again after the request, not by whether the request went
// out.
void Injector::test_window_to_front() {
  std::string how;
  if (backend_.window_in_front()) {
    how = "already";
  } else if (const auto asked = backend_.bring_to_front(); backend_.window_in_front()) {
    how = "set_foreground";
  } else {
    // The desktop has no input of another thread to borrow, so nothing is attached.
    how = fmt::format("refused attached=false attach_error=0 set={} set_error={}", asked.sent, asked.error);
  }
  log()->info("live: control: the test window to the front how={}", how);
}

std::string inject_log_line(const ControlRecord& record, std::uint64_t received_us, std::uint64_t handled_us,
                            const std::string& outcome) {
  return fmt::format("{},{},{},{},{},{}\n", record.seq, format_control_record(record), record.time_us, received_us,
                     handled_us, outcome);
}

// The sender is checked before the bytes are decoded, so nothing from anyone but the controller is
// parsed. Refused packets still reach the report and the keepalive at the end.
std::string Injector::packet(const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& sender,
                             std::int64_t now_ms) {
  const auto received_us = now_micros();
  ++c_.in;
  std::string outcome;
  if (!controller_) {
    ++c_.off;
    outcome = "off";
  } else if (!sender) {
    ++c_.no_sender;
    // insert() reports true only the first time, so each kind of refusal is logged once in the
    // injector's life, however many packets follow.
    if (logged_.insert("no_sender").second) {
      log()->warn("live: a control packet named no sender; refused");
    }
    outcome = "no_sender";
  } else if (*sender != *controller_) {
    ++c_.not_allowed;
    if (logged_.insert("not_allowed").second) {
      log()->warn("live: a control packet from someone else; refused sender={}", *sender);
    }
    outcome = "not_allowed";
  } else if (auto record = decode_control_record(bytes); !record) {
    ++c_.bad;
    outcome = "bad";
  } else {
    ++c_.accepted;
    // Any record that decodes puts off the silence release, whatever becomes of it afterwards.
    last_record_ms_ = now_ms;
    if (!is_window_) {
      ++c_.refused_source;
      if (logged_.insert("refused_source").second) {
        log()->warn("live: control refused: a screen is streamed, not a window");
      }
      outcome = "refused_source";
    } else {
      // Must run before apply(), which uses look_ to accept relative moves and to place clicks and
      // wheel turns.
      track_cursor_look(now_ms);
      outcome = apply(*record);
    }
    if (packet_log_) {
      packet_log_(*record, received_us, outcome);
    }
  }
  report(now_ms, false);
  look_keepalive(now_ms);
  return outcome;
}

// The order is noted before the front test, so records that arrive while the window is behind
// still move the sequence on and do not show up as a gap later.
std::string Injector::apply(const ControlRecord& record) {
  const auto& kind = record.kind;
  // Its whole effect is the time packet() has just noted, which keeps held keys down.
  if (std::holds_alternative<ControlAlive>(kind)) {
    ++c_.alive;
    return "alive";
  }
  // Look records travel from here to the controller; one coming in is counted as bad.
  if (std::holds_alternative<ControlLook>(kind)) {
    ++c_.bad;
    return "bad";
  }
  bool in_order = true;
  std::string outcome;
  if (std::holds_alternative<ControlPointer>(kind) || std::holds_alternative<ControlMove>(kind)) {
    // Pointer and move records are ordered by the record's own number. Only an older one is late:
    // after 10, 9 is dropped, another 10 passes, and a jump to 15 is no gap.
    if (lossy_seen_ && seq_after(last_lossy_seq_, record.seq)) {
      ++c_.reordered_lossy;
      in_order = false;
      outcome = "reordered_lossy";
    } else {
      lossy_seen_ = true;
      last_lossy_seq_ = record.seq;
    }
  } else {
    // The visitor has to compile for every kind, so those without an input_seq give 0.
    const auto input_seq = std::visit(
        [](const auto& k) -> std::uint32_t {
          if constexpr (requires { k.input_seq; }) {
            return k.input_seq;
          } else {
            return 0;
          }
        },
        kind);
    // Stricter than above: a repeated number is refused as well, so a duplicate cannot press or
    // turn anything twice.
    if (reliable_seen_ && !seq_after(input_seq, last_input_seq_)) {
      ++c_.reliable_reordered;
      in_order = false;
      outcome = "reliable_reordered";
    } else {
      // After 7, 8 follows on and 9 counts as one gap, as would 20. The record itself is still
      // applied.
      if (reliable_seen_ && seq_after(input_seq, last_input_seq_ + 1)) {
        ++c_.reliable_gap;
      }
      reliable_seen_ = true;
      last_input_seq_ = input_seq;
    }
  }
  if (!backend_.window_in_front()) {
    ++c_.not_in_front;
    owe_held_ups();
    return "not_in_front";
  }
  // Paid before the new record is applied; an owed up sent after a fresh down of the same key
  // would let that key go.
  pay_owed_ups();
  if (!in_order) {
    return outcome;
  }
  if (const auto* k = std::get_if<ControlKey>(&kind)) {
    return key(k->code, k->down);
  }
  if (const auto* b = std::get_if<ControlButton>(&kind)) {
    return button(b->code, b->down);
  }
  if (const auto* p = std::get_if<ControlPointer>(&kind)) {
    // Kept even when the move is refused, since later clicks and wheel turns are aimed at it.
    last_pointer_ = std::make_pair(p->x, p->y);
    const bool ok = backend_.send_pointer(p->x, p->y);
    ++(ok ? c_.sent : c_.refused);
    return ok ? "sent" : "refused";
  }
  if (const auto* w = std::get_if<ControlWheel>(&kind)) {
    if (w->delta == 0) {
      ++c_.ignored;
      return "ignored";
    }
    // As far as the viewer ever turns it: each notch is an input event of its own here.
    const auto notches = std::clamp<std::int16_t>(w->delta, -kMaxWheelNotches, kMaxWheelNotches);
    return mouse(backend_.mouse_at(last_pointer_, std::nullopt, notches, look_));
  }
  const auto& m = std::get<ControlMove>(kind);
  // Relative motion only means something to a window that hides the pointer.
  if (!look_) {
    ++c_.not_look;
    return "not_look";
  }
  if (!backend_.send_move(m.dx, m.dy)) {
    ++c_.refused;
    return "refused";
  }
  ++c_.sent;
  ++c_.rel_sent;
  return "sent";
}

// A down is noted as held before it is sent and stays so if the system refuses it, so its up still
// goes out. A blocked down is not noted, and its up ends as a stray.
std::string Injector::key(std::uint16_t code, bool down) {
  if (!known_key(code)) {
    ++c_.unknown_key;
    return "unknown_key";
  }
  if (down) {
    // The streamer's own Alt or Ctrl on the local keyboard turns the same keys into system
    // combinations, so they count as much as the controller's; Ctrl only makes Ctrl+Esc.
    const auto local = backend_.local_modifiers();
    const bool alt = holds(kAltLeft) || holds(kAltRight) || local.alt;
    const bool ctrl_or_alt = alt || holds(kCtrlLeft) || holds(kCtrlRight) || local.ctrl;
    // Alt+Tab, Alt+Space, Alt+F4 and Escape with either modifier stop here; Ctrl+Tab passes.
    if ((code == kEscape && ctrl_or_alt) || ((code == kTab || code == kSpace || code == kF4) && alt)) {
      ++c_.blocked;
      return "blocked";
    }
    // Repeats are swallowed, so a key is in the list once and a single up clears it.
    if (holds(code)) {
      ++c_.ignored;
      return "ignored";
    }
    held_.push_back({HeldKind::Key, code});
  } else {
    if (!holds(code)) {
      ++c_.stray_up;
      return "stray_up";
    }
    std::erase(held_, Held{HeldKind::Key, code});
  }
  // The backend's flag means up, hence the negation.
  const bool ok = backend_.send_key(code, !down);
  ++(ok ? c_.sent : c_.refused);
  return ok ? "sent" : "refused";
}

// Unlike a key, a button is noted as held only once its down was sent: a click that landed nowhere
// owes no up.
std::string Injector::button(std::uint16_t code, bool down) {
  if (code < 1 || code > 3) {
    ++c_.bad;
    return "bad";
  }
  const Held h{HeldKind::Button, code};
  const bool held = std::find(held_.begin(), held_.end(), h) != held_.end();
  if (down) {
    if (held) {
      ++c_.ignored;
      return "ignored";
    }
    const auto r = backend_.mouse_at(last_pointer_, code, 0, look_);
    if (r == MouseResult::Sent) {
      held_.push_back(h);
    }
    return mouse(r);
  }
  if (!held) {
    ++c_.stray_up;
    return "stray_up";
  }
  std::erase(held_, h);
  const bool ok = backend_.send_button_up(code);
  ++(ok ? c_.sent : c_.refused);
  return ok ? "sent" : "refused";
}

std::string Injector::mouse(MouseResult r) {
  switch (r) {
    case MouseResult::Sent:
      ++c_.sent;
      return "sent";
    case MouseResult::Refused:
      ++c_.refused;
      return "refused";
    case MouseResult::NoPointer:
      ++c_.no_pointer;
      return "no_pointer";
    case MouseResult::OutsideWindow:
      ++c_.outside_window;
      return "outside_window";
    case MouseResult::Covered:
      ++c_.covered;
      return "covered";
  }
  // Reached only by a value outside the enum; nothing is counted then.
  return "refused";
}

// The callers have already taken the entry off its list, so a refused up is counted but not tried
// again.
bool Injector::send_up(const Held& h) {
  const bool ok = h.kind == HeldKind::Key ? backend_.send_key(h.code, true) : backend_.send_button_up(h.code);
  ++c_.released;
  ++(ok ? c_.sent : c_.refused);
  return ok;
}

// An up sent now would go to whichever window is in front, so the entries wait. With the held list
// empty, a second call does nothing.
void Injector::owe_held_ups() {
  if (held_.empty()) {
    return;
  }
  log()->info("live: control: the window lost the front with keys held; ups owed held={}", held_.size());
  owed_.insert(owed_.end(), held_.begin(), held_.end());
  held_.clear();
}

// Callers must have found the window in front first; this does not test it.
void Injector::pay_owed_ups() {
  if (owed_.empty()) {
    return;
  }
  log()->info("live: control: back in front; the owed ups go out ups={}", owed_.size());
  for (const auto& h : std::exchange(owed_, {})) {
    send_up(h);
  }
}

// Older debts go out first, then what is held now. Without the front everything becomes owed
// instead.
void Injector::release_all() {
  if (is_window_ && backend_.window_in_front()) {
    pay_owed_ups();
    for (const auto& h : std::exchange(held_, {})) {
      send_up(h);
    }
  } else {
    owe_held_ups();
  }
}

void Injector::tick(std::int64_t now_ms) {
  track_cursor_look(now_ms);
  if (is_window_ && backend_.window_in_front()) {
    pay_owed_ups();
  } else {
    owe_held_ups();
  }
  // With the last record at 2000, a tick at 2400 does nothing and one at 2500 lets go. The list is
  // empty afterwards, so this happens once per silence.
  if (!held_.empty() && last_record_ms_ && now_ms - *last_record_ms_ >= kSilenceMs) {
    log()->info("live: control: no record for 500 ms; letting go");
    release_all();
  }
  report(now_ms, false);
  look_keepalive(now_ms);
}

// Ups still owed here are only logged, as no later call will pay them. A stream that saw no packet
// and made no report ends without a last one.
void Injector::end(std::int64_t now_ms) {
  release_all();
  if (!owed_.empty()) {
    log()->warn("live: control: the stream ended with ups owed to a window not in front ups={}", owed_.size());
  }
  if (c_.in > 0 || reported_) {
    log_summary();
    report(now_ms, true);
  }
}

// Names and values are matched by position alone, so a new counter needs the same place in both
// lists.
void Injector::log_summary() const {
  log()->info(
      "live: control: in={} sent={} not_in_front={} refused={} blocked={} reordered_lossy={} reliable_gap={} "
      "unknown_key={} reliable_reordered={} accepted={} no_sender={} not_allowed={} off={} bad={} refused_source={} "
      "ignored={} stray_up={} outside_window={} no_pointer={} covered={} released={} alive={} rel_sent={} not_look={} "
      "look_changes={} look={}",
      c_.in, c_.sent, c_.not_in_front, c_.refused, c_.blocked, c_.reordered_lossy, c_.reliable_gap, c_.unknown_key,
      c_.reliable_reordered, c_.accepted, c_.no_sender, c_.not_allowed, c_.off, c_.bad, c_.refused_source, c_.ignored,
      c_.stray_up, c_.outside_window, c_.no_pointer, c_.covered, c_.released, c_.alive, c_.rel_sent, c_.not_look,
      c_.look_changes, c_.look);
}

// With a controller, a report is due at first, on a change of controller or front, and after 1000
// ms. Without one there is no timer: only a controller's leaving or a change of front is told, and
// only if something was reported before.
void Injector::report(std::int64_t now_ms, bool force) {
  const bool front = is_window_ && backend_.window_in_front();
  bool due = force;
  if (!controller_) {
    due = due || (reported_ && (reported_controller_ || front != reported_front_));
  } else {
    due = due || !reported_ || reported_controller_ != controller_ || front != reported_front_ ||
          now_ms - reported_ms_ >= 1000;
  }
  if (!due) {
    return;
  }
  reported_ = true;
  reported_controller_ = controller_;
  reported_front_ = front;
  reported_ms_ = now_ms;
  // Skipped for the forced report, because end() has just written the summary.
  if (controller_ && !force) {
    log_summary();
  }
  report_(FromLiveControl{controller_, front, c_.sent, c_.not_in_front, c_.refused, c_.blocked, c_.released});
}

}  // namespace tovrin::stream
