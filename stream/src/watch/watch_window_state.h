#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "stream/src/watch/game_sound.h"
#include "stream/src/watch/unit_forwarder.h"
#include "stream/src/watch/watch_input.h"
#include "stream/src/watch/watch_session.h"
#include "stream/src/watch_messages.h"
#include "tovrin-client/src/viewer/decoded_frame.h"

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

struct WatchWindowInputs {
  float volume = 1;
  base::Sender<SessionCommand> commands;
  std::shared_ptr<client::LatestFrameSlot> frames;
  std::shared_ptr<ReceiveCounters> counters;
  std::shared_ptr<SoundVolume> sound_volume;
  std::function<void(const FromWatch&)> write;
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// The viewer window's state and its reaction to every message, apart from drawing.
class WatchWindowState {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WatchWindowState(WatchWindowInputs inputs);

  void input(const WatchInput& input);
  void session_event(const SessionEvent& event);
  void decode_event(Clock::time_point stamp, const client::DecodeEvent& event);
  /// Every 100 ms.
  void tick();
  /// The user stops watching or closes the window.
  void stop_watching();
  void set_volume_percent(float percent);
  void volume_released();

  const WatchStatus& status() const { return status_; }
  bool closing() const { return closing_; }
  /// The display stays awake only while the picture shows.
  bool wants_awake() const { return status_.kind == WatchStatus::Kind::Showing && !closing_; }
  /// Set once the window has closed with this reason: the toolkit's loop should end.
  const std::optional<std::string>& closed_reason() const { return closed_reason_; }
  const std::shared_ptr<const client::DecodedFrame>& current_frame() const { return current_; }
  bool has_sound() const { return has_sound_; }
  float volume() const { return volume_; }
  bool show_stats() const { return show_stats_; }
  UiLang lang() const { return lang_; }
  std::uint64_t frames() const { return frames_; }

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
  std::shared_ptr<const client::DecodedFrame> current_;
  std::optional<VideoCodec> codec_;
  std::optional<bool> cpu_;
  bool has_sound_ = false;
  bool closing_ = false;
  std::optional<std::string> closed_reason_;
  float volume_ = 1;
  bool show_stats_ = false;
  UiLang lang_ = UiLang::En;
  std::uint32_t net_lag_ms_ = 0;
  std::uint32_t net_handle_ms_ = 0;
};

}  // namespace tovrin::stream
