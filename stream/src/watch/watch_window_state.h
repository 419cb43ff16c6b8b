#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "stream/media/decode/decoded_frame.h"
#include "stream/src/watch/control_mode.h"
#include "stream/src/watch/game_sound.h"
#include "stream/src/watch/sync_marks.h"
#include "stream/src/watch/unit_forwarder.h"
#include "stream/src/watch/watch_input.h"
#include "stream/src/watch/watch_session.h"
#include "stream/src/watch_messages.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream {

enum class OverLine { StreamEnded, ConnectionLost, CouldNotConnect };
const char* over_line_text(OverLine line);

/// What the status text says, and the close reason it implies.
struct WatchStatus {
  enum class Kind { Waiting, Showing, NotReaching, CannotPlay, Over };
  Kind kind = Kind::Waiting;
  std::chrono::steady_clock::time_point since{};
  std::string reason;
  OverLine line = OverLine::StreamEnded;
  std::string close_reason() const;
};

/// Counts pictures that came later than the freeze limit after the one before.
struct FreezeCounter {
  std::uint64_t count = 0;
  std::optional<std::chrono::steady_clock::time_point> previous;
  void note_frame(std::chrono::steady_clock::time_point stamp, std::chrono::microseconds limit, spdlog::logger& log);
};

/// The toolkit's window operations the state asks for; each may be empty.
struct WindowHooks {
  std::function<void(bool on)> set_fullscreen;
  /// Moves and resizes the window, in logical units.
  std::function<void(double x, double y, double width, double height)> place;
  /// Whether a point in physical pixels lies on an attached screen.
  std::function<bool(std::int32_t x, std::int32_t y)> on_screen;
};

struct WatchWindowInputs {
  float volume = 1;
  base::Sender<SessionCommand> commands;
  std::shared_ptr<stream_media::LatestFrameSlot> frames;
  std::shared_ptr<ReceiveCounters> counters;
  std::shared_ptr<SoundVolume> sound_volume;
  std::function<void(const FromWatch&)> write;
  std::function<std::chrono::steady_clock::time_point()> now;
  /// None: records go nowhere (the control state still runs).
  std::shared_ptr<ControlSender> control_sender = nullptr;
  std::optional<ScriptTrigger> script = std::nullopt;
  std::shared_ptr<SyncMarks> sync_marks = nullptr;
  std::optional<WindowRect> place = std::nullopt;
  bool fullscreen = false;
  WindowHooks window = {};
  /// Clip and raw mouse; the state supplies the session and line hooks itself.
  ControlHooks control = {};
  std::shared_ptr<SoundStats> sound_stats = nullptr;
};

/// The viewer window's state and its reaction to every message, apart from drawing.
class WatchWindowState {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WatchWindowState(WatchWindowInputs inputs);

  void input(const WatchInput& input);
  void session_event(const SessionEvent& event);
  void decode_event(Clock::time_point stamp, const stream_media::DecodeEvent& event);
  /// Every 100 ms.
  void tick();
  /// The user stops watching or closes the window.
  void stop_watching();
  void set_volume_percent(float percent);
  void volume_released();
  void toggle_mute();

  /// The window exists with this scale factor: the remembered place and full screen apply once.
  void window_known(float scale);
  void rescaled(float scale);
  void opened(std::optional<std::pair<double, double>> position, double width, double height);
  void moved(double x, double y);
  void resized(double width, double height);
  /// A press on the window that no control took.
  void pressed();
  void toggle_fullscreen();
  /// Escape outside control mode.
  void escape_pressed();
  /// The window manager changed the mode (a full-screen request it refused, or its own key).
  void fullscreen_changed(bool on);
  void focus(bool focused);

  /// Control messages (the window's input filter sends them only in control mode).
  void control_input(const std::function<void(ControlMode&)>& act);
  void take_control();
  void look_move(std::int16_t dx, std::int16_t dy);
  ControlMode& control() { return control_; }
  const ControlMode& control() const { return control_; }
  /// Where a window position lands on the picture, fitted as the view fits it.
  std::optional<ControlMode::Point> picture_point(double x, double y) const;

  const WatchStatus& status() const { return status_; }
  bool closing() const { return closing_; }
  /// The display stays awake only while the picture shows.
  bool wants_awake() const { return status_.kind == WatchStatus::Kind::Showing && !closing_; }
  /// Set once the window has closed with this reason: the toolkit's loop should end.
  const std::optional<std::string>& closed_reason() const { return closed_reason_; }
  const std::shared_ptr<const stream_media::DecodedFrame>& current_frame() const { return current_; }
  bool has_sound() const { return has_sound_; }
  float volume() const { return volume_; }
  bool show_stats() const { return show_stats_; }
  UiLang lang() const { return lang_; }
  std::uint64_t frames() const { return frames_; }
  float fps() const { return fps_; }
  std::uint32_t kbps() const { return kbps_; }
  const std::optional<VideoCodec>& codec() const { return codec_; }
  const std::optional<bool>& software() const { return cpu_; }
  bool fullscreen() const { return fullscreen_; }
  bool muted() const { return in_.sound_volume && in_.sound_volume->is_muted(); }
  OutputState output_state() const { return in_.sound_stats ? in_.sound_stats->output.load() : OutputState::NotOpen; }
  std::pair<double, double> window_size() const { return size_; }
  Clock::time_point opened_at() const { return opened_at_; }

  void set_show_stats(bool on) { show_stats_ = on; }
  void set_lang(UiLang lang) { lang_ = lang; }
  /// Hooks the toolkit layer fills: quitting the loop and the exit watchdog.
  std::function<void()> on_close;

 private:
  void close(const std::string& reason);
  void mark_stream_over(OverLine line, const std::string& reason);
  void write(const FromWatch& message);
  void write_status(Clock::time_point now);
  void send(SessionCommand command);
  void write_place();
  /// Around every message: its handling time, and the lag of a picture's event.
  void pace(Clock::time_point start, std::optional<Clock::duration> lag);
  struct Paced;

  WatchWindowInputs in_;
  std::shared_ptr<spdlog::logger> log_;
  WatchStatus status_;
  Clock::time_point opened_at_;
  Clock::time_point last_status_at_;
  std::optional<Clock::time_point> no_picture_clock_;
  bool resubscribed_ = false;
  std::optional<Clock::time_point> first_frame_at_;
  std::optional<Clock::time_point> last_frame_at_;
  std::optional<Clock::time_point> fps_reference_;
  std::uint64_t frames_ = 0;
  std::uint64_t frames_at_status_ = 0;
  std::uint64_t bytes_at_status_ = 0;
  FreezeCounter freezes_;
  std::shared_ptr<const stream_media::DecodedFrame> current_;
  std::optional<VideoCodec> codec_;
  std::optional<bool> cpu_;
  bool has_sound_ = false;
  bool closing_ = false;
  std::optional<std::string> closed_reason_;
  float volume_ = 1;
  bool show_stats_ = false;
  UiLang lang_ = UiLang::En;
  float fps_ = 0;
  std::uint32_t kbps_ = 0;
  Clock::time_point pace_start_;
  Clock::duration pace_handle_{};
  Clock::duration pace_lag_{};
  std::uint32_t pace_decodes_ = 0;
  Clock::duration net_lag_{};
  Clock::duration net_handle_{};
  std::optional<Clock::time_point> last_press_;
  bool identified_ = false;
  std::optional<float> scale_;
  std::pair<double, double> size_{1120, 700};
  std::optional<std::pair<double, double>> position_;
  bool place_changed_ = false;
  bool fullscreen_ = false;
  bool fullscreen_wanted_ = false;
  FlashDetector flash_;
  ControlMode control_;
};

}  // namespace tovrin::stream
