#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stream/src/control_record.h"
#include "stream/src/live_messages.h"

namespace tovrin::stream {

/// How a button down or a wheel notch fares where it is to land.
enum class MouseResult { Sent, Refused, NoPointer, OutsideWindow, Covered };

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// What asking for the front did: whether the request went out, and the system's error code.
struct FrontRequest {
  bool sent = false;
  int error = 0;
};

struct LocalModifiers {
  bool alt = false;
  bool ctrl = false;
};

/// What is streamed: another program's window, a monitor, or the helper's own test window.
enum class InjectKind { Window, Screen, TestWindow };

struct InjectTarget {
  InjectKind kind = InjectKind::Window;
  bool has_window = true;
  PixelSize capture;  // what the capture delivers; only logged
};

/// The desktop as the injector drives it: the foreground test and one input event per call.
class InjectBackend {
 public:
  virtual ~InjectBackend() = default;
  /// The shared window is the foreground window.
  virtual bool window_in_front() = 0;
  /// The Alt and Ctrl the streamer's own keyboard holds right now, not those this backend sent.
  virtual LocalModifiers local_modifiers() = 0;
  /// One key event by its set-1 code (bit 15: extended). False when the system refused it.
  virtual bool send_key(std::uint16_t code, bool up) = 0;
  /// A button up wherever the pointer is (1 left, 2 right, 3 middle).
  virtual bool send_button_up(std::uint16_t code) = 0;
  /// A button down, or a wheel of `notches`: with `at_cursor` where the real cursor is (the window
  /// hides the pointer), else at the last pointer position (0..65535 over the frame). Outside the
  /// window's client area, or where another window covers the spot, nothing is sent.
  virtual MouseResult mouse_at(std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer,
                               std::optional<std::uint16_t> button_down, std::int16_t notches, bool at_cursor) = 0;
  /// An absolute move to the position mapped onto the window and kept inside its client area.
  virtual bool send_pointer(std::uint16_t x, std::uint16_t y) = 0;
  /// A relative move of the real pointer.
  virtual bool send_move(std::int16_t dx, std::int16_t dy) = 0;
  /// Whether the shared window hides the pointer now; none when that cannot be read.
  virtual std::optional<bool> pointer_hidden() = 0;
  /// The window's outer frame, the window manager's decoration included; none when unreadable.
  virtual std::optional<PixelSize> frame_size() = 0;
  /// The window's own area; none when unreadable.
  virtual std::optional<PixelSize> client_size() = 0;
  /// Asks for the window to become the foreground window and gives the desktop a moment to do it.
  virtual FrontRequest bring_to_front() = 0;
};

struct InjectCounters {
  std::uint64_t in = 0, sent = 0, not_in_front = 0, refused = 0, blocked = 0, reordered_lossy = 0, reliable_gap = 0,
                unknown_key = 0, reliable_reordered = 0, accepted = 0, no_sender = 0, not_allowed = 0, off = 0, bad = 0,
                refused_source = 0, ignored = 0, stray_up = 0, outside_window = 0, no_pointer = 0, covered = 0,
                released = 0, alive = 0, rel_sent = 0, not_look = 0, look_changes = 0;
  bool look = false;
};

/// True when `a` comes after `b` in serial-number order (so the order survives the wrap at 2^32).
bool seq_after(std::uint32_t a, std::uint32_t b);

/// The controller's records turned into input for the shared window: who may send, ordering,
/// the front gate, held and owed keys and buttons, the release after 500 ms of silence, and the
/// `control` reports. Single-threaded: the inject thread calls it.
class Injector {
 public:
  /// A streamed screen, or a target without a window, refuses every packet.
  Injector(InjectBackend& backend, const InjectTarget& target, std::function<void(const FromLive&)> report);

  void set_controller(const std::optional<std::string>& identity, std::int64_t now_ms);
  /// One packet from the room; returns the outcome text.
  std::string packet(const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& sender,
                     std::int64_t now_ms);
  /// The 100 ms tick: owed ups, the half-second release, reports.
  void tick(std::int64_t now_ms);
  /// The end of the stream: everything held goes up; the last report.
  void end(std::int64_t now_ms);
  /// Every decoded packet's record, the microsecond time it was taken and its outcome.
  using PacketLog = std::function<void(const ControlRecord& record, std::uint64_t received_us, const std::string&)>;
  void set_packet_log(PacketLog log) { packet_log_ = std::move(log); }

  /// The look records queued for the controller, oldest first; the queue empties.
  std::vector<std::vector<std::uint8_t>> take_looks() { return std::exchange(queued_looks_, {}); }

  const InjectCounters& counters() const { return c_; }
  std::size_t held() const { return held_.size(); }
  std::size_t owed() const { return owed_.size(); }

  static constexpr std::int64_t kSilenceMs = 500;
  static constexpr std::int16_t kMaxWheelNotches = 100;
  static constexpr std::int64_t kLookKeepaliveMs = 1000;

 private:
  struct Held {
    HeldKind kind;
    std::uint16_t code;
    bool operator==(const Held&) const = default;
  };
  std::string apply(const ControlRecord& record);
  std::string key(std::uint16_t code, bool down);
  std::string button(std::uint16_t code, bool down);
  std::string mouse(MouseResult r);
  bool send_up(const Held& h);
  void owe_held_ups();
  void pay_owed_ups();
  void release_all();
  void report(std::int64_t now_ms, bool force);
  void log_summary() const;
  void log_rectangles();
  void test_window_to_front();
  bool holds(std::uint16_t code) const;
  bool in_front() { return is_window_ && backend_.window_in_front(); }
  bool track_cursor_look(std::int64_t now_ms);
  void look_off(std::int64_t now_ms);
  void queue_look_record(bool on, std::int64_t now_ms);
  void look_keepalive(std::int64_t now_ms);

  InjectBackend& backend_;
  InjectTarget target_;
  bool is_window_;
  bool front_asked_ = false;
  std::function<void(const FromLive&)> report_;
  std::optional<std::string> controller_;
  bool lossy_seen_ = false;
  std::uint32_t last_lossy_seq_ = 0;
  bool reliable_seen_ = false;
  std::uint32_t last_input_seq_ = 0;
  std::vector<Held> held_;
  std::vector<Held> owed_;
  std::optional<std::int64_t> last_record_ms_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_pointer_;
  std::set<std::string> logged_;
  InjectCounters c_;
  bool reported_ = false;
  std::optional<std::string> reported_controller_;
  bool reported_front_ = false;
  std::int64_t reported_ms_ = 0;
  bool look_ = false;
  std::uint32_t look_seq_ = 0;
  std::optional<std::int64_t> last_look_sent_ms_;
  std::vector<std::vector<std::uint8_t>> queued_looks_;
  PacketLog packet_log_;
};

/// One inject-log line: seq, the record's five columns, its own time, the times it was taken and
/// handled, and the outcome.
std::string inject_log_line(const ControlRecord& record, std::uint64_t received_us, std::uint64_t handled_us,
                            const std::string& outcome);

}  // namespace tovrin::stream
