/*
 * Holds the viewer's state apart from the toolkit: it takes in app messages, session and decoder
 * events, ticks and input, and answers through hooks, session commands and lines to the app. The
 * status moves between waiting, showing and failure kinds as frames come or stay away, and Over is
 * final. tick() drives what depends on time: closing after the end, the no-picture wait and the
 * regular status line. All closing goes through close(), after which nothing more is written. Most
 * entry points hold a Paced object, which records how long they took.
 */
#include "stream/src/watch/watch_window_state.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "stream/src/log.h"
#include "stream/src/watch/watch_start.h"

namespace tovrin::stream {

namespace {

constexpr auto kOverLinger = std::chrono::seconds(4);
// The warning in tick() spells out this number, so the two must change together.
constexpr auto kNoPictureWait = std::chrono::seconds(8);
constexpr auto kStatusSpacing = std::chrono::seconds(1);
constexpr auto kPacePeriod = std::chrono::seconds(10);
constexpr auto kDoublePress = std::chrono::milliseconds(400);
// The remembered place counts as on a screen when this far inside its corner is.
constexpr std::int32_t kPlaceProbe = 48;

// Negative times become 0, and times beyond about 49.7 days stay at the largest value instead of
// wrapping.
std::uint32_t saturated_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// NaN is tested first because std::clamp would hand it through. The range is a factor: 1.0 is 100
// percent, 2.0 is 200.
float clamp_volume(float v, float fallback) {
  return std::isnan(v) ? fallback : std::clamp(v, 0.0f, 2.0f);
}

}  // namespace

const char* over_line_text(OverLine line) {
  switch (line) {
    case OverLine::StreamEnded:
      return "Stream ended";
    case OverLine::ConnectionLost:
      return "Connection lost";
    case OverLine::CouldNotConnect:
      return "Could not connect to the stream";
  }
  return "";
}

// Gives the reason to report when the viewer closes the window, judged by what was on show:
// closing over a missing picture counts as no picture, not as the viewer's choice. After the end,
// the reason stored with it is used.
std::string WatchStatus::close_reason() const {
  switch (kind) {
    case Kind::Waiting:
    case Kind::Showing:
      return std::string(close_reason::kUser);
    case Kind::NotReaching:
      return std::string(close_reason::kNoPicture);
    case Kind::CannotPlay:
      return std::string(close_reason::kFailed);
    case Kind::Over:
      return reason;
  }
  return std::string(close_reason::kUser);
}

// Compares neighbouring frames. With a limit of 100 ms, stamps at 0, 33 and 183 ms give gaps of 33
// and 150, hence one freeze. The first frame has no gap, and a long pause counts once, when the
// next frame ends it.
void FreezeCounter::note_frame(std::chrono::steady_clock::time_point stamp, std::chrono::microseconds limit,
                               spdlog::logger& log) {
  if (previous && stamp - *previous > limit) {
    ++count;
    log.debug("watch: freeze gap_ms={} limit_ms={}", whole_ms(stamp - *previous),
              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  }
  previous = stamp;
}

namespace {

// Fills in the hooks that reach the session and the app. It runs while the window state is still
// being constructed, so the reference is just stored and must not be used until a hook is called.
ControlHooks with_session(ControlHooks hooks, WatchWindowState& window, base::Sender<SessionCommand> commands,
                          std::function<void(const FromWatch&)> write) {
  hooks.grant = [commands](const Grant& grant) mutable {
    (void)commands.try_send(SessionGrant{grant.to, grant.token});
  };
  hooks.control_ended = [commands]() mutable { (void)commands.try_send(SessionControlEnded{}); };
  // The same check as in write(): once the closed line has gone out, no control state may follow
  // it.
  hooks.write_state = [&window, write = std::move(write)](ControlState state) {
    if (!window.closed_reason() && write) {
      write(FromWatchControl{state});
    }
  };
  return hooks;
}

// Stands in for a missing sender with one that refuses every record, so the control mode gets a
// sender in both cases.
std::shared_ptr<ControlSender> sender_or_none(std::shared_ptr<ControlSender> sender) {
  if (sender) {
    return sender;
  }
  return std::make_shared<ControlSender>([](OutgoingRecord) { return false; }, nullptr, [] { return now_micros(); });
}

}  // namespace

/// Measures one message from its start to the end of its effect.
struct WatchWindowState::Paced {
  // The destructor does the reporting, so early returns are measured too. Declare it first in a
  // method, so that the method's other work lies inside the measure.
  WatchWindowState& window;
  Clock::time_point start;
  std::optional<Clock::duration> lag;
  explicit Paced(WatchWindowState& w) : window(w), start(w.in_.now()) {}
  ~Paced() { window.pace(start, lag); }
  Paced(const Paced&) = delete;
  Paced& operator=(const Paced&) = delete;
};

// The control mode is built from the inputs, which have been moved into in_ by then, so in_ must
// be declared before control_. The script is moved out and in_.script is not to be used
// afterwards.
WatchWindowState::WatchWindowState(WatchWindowInputs inputs)
    : in_(std::move(inputs)),
      log_(logger(target::kWatchWindow)),
      control_(sender_or_none(in_.control_sender), with_session(in_.control, *this, in_.commands, in_.write),
               std::move(in_.script), in_.now, log_) {
  volume_ = clamp_volume(in_.volume, 1.0f);
  if (in_.sound_volume) {
    in_.sound_volume->set_volume(volume_);
  }
  // Just remembered here: there is no window to make fullscreen until window_known().
  fullscreen_wanted_ = in_.fullscreen;
  opened_at_ = in_.now();
  last_status_at_ = opened_at_;
  pace_start_ = opened_at_;
}

// Keeps the same maxima twice because they are reset at different times: the pace values with each
// log line, the net values when a net line is written.
void WatchWindowState::pace(Clock::time_point start, std::optional<Clock::duration> lag) {
  const auto handled = std::max(in_.now() - start, Clock::duration::zero());
  pace_handle_ = std::max(pace_handle_, handled);
  net_handle_ = std::max(net_handle_, handled);
  if (lag) {
    pace_lag_ = std::max(pace_lag_, *lag);
    net_lag_ = std::max(net_lag_, *lag);
    ++pace_decodes_;
  }
  // Checked when a message comes in, so a period lasts at least 10 seconds and ends with the next
  // message.
  if (start - pace_start_ >= kPacePeriod) {
    log_->info("watch: window pace decodes={} max_handle_ms={} max_lag_ms={}", pace_decodes_,
               saturated_ms(pace_handle_), saturated_ms(pace_lag_));
    pace_start_ = start;
    pace_handle_ = pace_lag_ = Clock::duration::zero();
    pace_decodes_ = 0;
  }
}

void WatchWindowState::send(SessionCommand command) {
  (void)in_.commands.try_send(std::move(command));  // a closed session drops it
}

void WatchWindowState::write(const FromWatch& message) {
  if (!closed_reason_ && in_.write) {
    in_.write(message);
  }
}

void WatchWindowState::input(const WatchInput& input) {
  Paced paced(*this);
  if (const auto* control = std::get_if<watch_input::Control>(&input)) {
    if (control->grant) {
      control_.granted(*control->grant, closing_, status_.kind == WatchStatus::Kind::Showing);
    } else {
      control_.over(true);
    }
  } else if (const auto* prefs = std::get_if<watch_input::Prefs>(&input)) {
    show_stats_ = prefs->show_stats;
    lang_ = prefs->lang;
    // A NaN from the app keeps the present volume.
    volume_ = clamp_volume(prefs->volume, volume_);
    if (in_.sound_volume) {
      in_.sound_volume->set_volume(volume_);
    }
  } else if (std::holds_alternative<watch_input::Ended>(input)) {
    mark_stream_over(OverLine::StreamEnded, std::string(close_reason::kEnded));
  } else if (std::holds_alternative<watch_input::Stop>(input) || std::holds_alternative<watch_input::AppGone>(input)) {
    close(std::string(close_reason::kStop));
  } else if (std::holds_alternative<watch_input::Eof>(input)) {
    close(std::string(close_reason::kEof));
  } else if (std::holds_alternative<watch_input::Hello>(input)) {
    log_->warn("watch: already watching; a second hello is ignored");
  }
}

void WatchWindowState::session_event(const SessionEvent& event) {
  Paced paced(*this);
  const auto now = in_.now();
  if (std::holds_alternative<EventControlOver>(event)) {
    control_.over(true);
  } else if (const auto* look = std::get_if<EventLookChanged>(&event)) {
    control_.look_requested(look->on);
  } else if (std::holds_alternative<EventJoined>(event)) {
    // Joining starts the clock only if it is not running, while an expected picture restarts it
    // below.
    if (!no_picture_clock_) {
      no_picture_clock_ = now;
    }
  } else if (std::holds_alternative<EventPictureExpected>(event)) {
    no_picture_clock_ = now;
  } else if (std::holds_alternative<EventGameAudioSubscribed>(event)) {
    has_sound_ = true;
  } else if (const auto* closed = std::get_if<EventRoomClosed>(&event)) {
    if (closed->stream_over) {
      mark_stream_over(OverLine::StreamEnded, std::string(close_reason::kEnded));
    } else {
      mark_stream_over(OverLine::ConnectionLost, std::string(close_reason::kFailed));
    }
  } else if (const auto* failed = std::get_if<EventJoinFailed>(&event)) {
    log_->warn("watch: no stream room words={}", failed->message);
    mark_stream_over(OverLine::CouldNotConnect, std::string(close_reason::kFailed));
  } else if (const auto* net = std::get_if<EventNet>(&event)) {
    const auto& f = net->figures;
    FromWatchNet line;
    line.packets = f.packets;
    line.lost = f.lost;
    line.nacks = f.nacks;
    line.plis = f.plis;
    line.jitter_ms = f.jitter_ms;
    line.buffer_ms = f.buffer_ms;
    line.rtt_ms = f.rtt_ms;
    line.route = f.route;
    line.relay = f.relay;
    line.network = f.network;
    line.after_gap = f.after_gap;
    // Reading and resetting in one step makes each net line report the worst lag since the line
    // before.
    line.window_lag_ms = saturated_ms(std::exchange(net_lag_, Clock::duration::zero()));
    // This message's own handling is not over yet: it counts for the next line.
    line.window_handle_ms = saturated_ms(std::exchange(net_handle_, Clock::duration::zero()));
    write(line);
  }
}

// Handles what the decoder reports. The stamp is the frame's own time, so now minus stamp is how
// long the event waited for this thread.
void WatchWindowState::decode_event(Clock::time_point stamp, const stream_media::DecodeEvent& event) {
  Paced paced(*this);
  const auto now = paced.start;
  if (const auto* decoded = std::get_if<stream_media::Decoded>(&event)) {
    paced.lag = std::max(now - stamp, Clock::duration::zero());
    ++frames_;
    // Zero stands for an interval not known yet, and freeze_limit() is then given none.
    const auto interval = in_.counters->frame_interval_us.load();
    const auto limit = freeze_limit(
        interval == 0 ? std::nullopt : std::optional(std::chrono::microseconds(static_cast<std::int64_t>(interval))));
    freezes_.note_frame(stamp, limit, *log_);
    last_frame_at_ = stamp;
    if (!first_frame_at_) {
      first_frame_at_ = stamp;
    }
    // A picture arrived, so a later gap may again ask for one resubscription.
    resubscribed_ = false;
    codec_ = decoded->codec == stream_media::VideoCodec::Av1 ? VideoCodec::Av1 : VideoCodec::H264;
    cpu_ = decoded->cpu;
    // Can come back empty, for instance when tick() has already taken the picture; the current one
    // then stays.
    if (auto picture = in_.frames->take()) {
      if (in_.sync_marks && flash_.bright(probe_brightness(*picture))) {
        (void)in_.sync_marks->video_flash(stamp);
      }
      current_ = std::move(picture);
    }
    // A frame also brings the status back from NotReaching and CannotPlay, but not from Over. The
    // log line is for the very first frame alone.
    if (status_.kind != WatchStatus::Kind::Showing && status_.kind != WatchStatus::Kind::Over) {
      if (frames_ == 1) {
        log_->info("watch: first picture ms={} codec={}", whole_ms(now - opened_at_),
                   decoded->codec == stream_media::VideoCodec::Av1 ? "av1" : "h264");
      }
      status_.kind = WatchStatus::Kind::Showing;
      control_.script_takes_control(true, closing_);
    }
  } else if (std::holds_alternative<stream_media::KeyframeNeeded>(event)) {
    send(SessionKeyframeRequest{});
  } else if (std::holds_alternative<stream_media::Av1Unavailable>(event)) {
    log_->warn("watch: this PC cannot decode the stream");
    if (status_.kind != WatchStatus::Kind::Over) {
      status_.kind = WatchStatus::Kind::CannotPlay;
    }
  }
}

void WatchWindowState::tick() {
  Paced paced(*this);
  if (closing_) {
    return;
  }
  const auto now = in_.now();
  if (status_.kind == WatchStatus::Kind::Over && now - status_.since >= kOverLinger) {
    close(status_.reason);
    return;
  }
  if ((status_.kind == WatchStatus::Kind::Waiting || status_.kind == WatchStatus::Kind::Showing) && no_picture_clock_) {
    // The wait counts from the later of the clock and the last frame. Joined at 0 s with no frame,
    // it resubscribes at 8 s, moves the clock there and gives up at 16 s. A frame at 10 s would
    // instead move the next resubscription to 18 s.
    const auto reference = last_frame_at_ ? std::max(*no_picture_clock_, *last_frame_at_) : *no_picture_clock_;
    if (now - reference >= kNoPictureWait) {
      if (!resubscribed_) {
        log_->warn("watch: no picture; resubscribing once secs=8");
        resubscribed_ = true;
        no_picture_clock_ = now;
        send(SessionNoPicture{});
      } else {
        log_->warn("watch: still no picture; the stream is not reaching this PC");
        status_.kind = WatchStatus::Kind::NotReaching;
      }
    }
  }
  // Picks up a picture whose decode event has not been handled yet; the generation check keeps the
  // current one if it is the same.
  if (auto newest = in_.frames->take(); newest && (!current_ || newest->generation != current_->generation)) {
    current_ = std::move(newest);
  }
  if (now - last_status_at_ >= kStatusSpacing) {
    write_status(now);
    write_place();
  }
}

void WatchWindowState::write_place() {
  // In fullscreen the change stays marked, so the windowed place is written after leaving it and
  // the screen's size is not remembered.
  if (!place_changed_ || fullscreen_ || !position_ || !scale_) {
    return;
  }
  place_changed_ = false;
  const double s = *scale_;
  // Clamped before the cast, as converting an out-of-range double to an integer is undefined.
  auto to_i32 = [](double v) {
    return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
  };
  auto to_u32 = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0)); };
  // Goes from logical to physical pixels, the reverse of window_known(): x 100 at scale 1.5 is
  // written as 150.
  write(FromWatchWindow{WindowRect{to_i32(position_->first * s), to_i32(position_->second * s), to_u32(size_.first * s),
                                   to_u32(size_.second * s)}});
}

void WatchWindowState::write_status(Clock::time_point now) {
  // Kept above zero because the bit rate is divided by it.
  const double interval = std::max(std::chrono::duration<double>(now - last_status_at_).count(), 0.001);
  double fps = 0;
  if (!fps_reference_) {
    const auto n = frames_ - frames_at_status_;
    if (n >= 2 && first_frame_at_ && last_frame_at_ && *last_frame_at_ > *first_frame_at_) {
      fps = static_cast<double>(n - 1) / std::chrono::duration<double>(*last_frame_at_ - *first_frame_at_).count();
    }
  } else if (frames_ != frames_at_status_ && last_frame_at_ && *last_frame_at_ > *fps_reference_) {
    fps = static_cast<double>(frames_ - frames_at_status_) /
          std::chrono::duration<double>(*last_frame_at_ - *fps_reference_).count();
  }
  if (frames_ > 0) {
    frames_at_status_ = frames_;
    fps_reference_ = last_frame_at_;
  }
  const auto bytes = in_.counters->bytes.load();
  // A counter that went down gives 0 instead of a huge unsigned difference. 125000 bytes over 1 s
  // are 1000 kbps.
  const auto grown = bytes > bytes_at_status_ ? bytes - bytes_at_status_ : 0;
  const double kbps = std::round(static_cast<double>(grown) * 8.0 / interval / 1000.0);
  bytes_at_status_ = bytes;
  last_status_at_ = now;
  FromWatchStatus line;
  if (current_) {
    line.width = current_->width;
    line.height = current_->height;
  }
  line.fps = static_cast<float>(std::round(fps * 10.0) / 10.0);
  line.kbps = static_cast<std::uint32_t>(std::min(kbps, 4294967295.0));
  fps_ = line.fps;
  kbps_ = line.kbps;
  line.codec = codec_;
  line.frames = frames_;
  line.freezes = freezes_.count;
  if (cpu_) {
    line.decoder = *cpu_ ? RunningDecoder::Cpu : RunningDecoder::Gpu;
  }
  write(line);
}

void WatchWindowState::stop_watching() {
  Paced paced(*this);
  close(status_.close_reason());
}

// Takes effect on the sound at once but is not written to the app; volume_released() does that
// when the drag ends.
void WatchWindowState::set_volume_percent(float percent) {
  Paced paced(*this);
  volume_ = clamp_volume(percent / 100.0f, volume_);
  if (in_.sound_volume) {
    in_.sound_volume->set_volume(volume_);
  }
}

void WatchWindowState::volume_released() {
  Paced paced(*this);
  write(FromWatchVolume{volume_});
}

void WatchWindowState::toggle_mute() {
  Paced paced(*this);
  if (in_.sound_volume) {
    in_.sound_volume->set_muted(!in_.sound_volume->is_muted());
  }
}

void WatchWindowState::window_known(float scale) {
  Paced paced(*this);
  identified_ = true;
  scale_ = scale;
  if (in_.place) {
    const WindowRect rect = *in_.place;
    // Cleared before the hook runs, so a later call cannot put the window back to its old place.
    in_.place.reset();  // applied once
    // Both numbers are in physical pixels. A window at (-20, 10) is probed at (28, 58) and still
    // counts as on a screen. Without the hook the place is taken as good.
    const bool shown = !in_.window.on_screen || in_.window.on_screen(rect.x + kPlaceProbe, rect.y + kPlaceProbe);
    if (shown) {
      // A scale of zero or less is taken as 1, which avoids the division by zero.
      const double s = scale > 0 ? scale : 1.0;
      if (in_.window.place) {
        in_.window.place(rect.x / s, rect.y / s, rect.width / s, rect.height / s);
      }
    } else {
      log_->info("watch: the remembered place is on no monitor rect={},{} {}x{}", rect.x, rect.y, rect.width,
                 rect.height);
    }
  }
  // Comes after the placing, so the windowed geometry is set while the window is still a normal
  // one.
  if (fullscreen_wanted_ && !fullscreen_) {
    fullscreen_wanted_ = false;
    fullscreen_ = true;
    if (in_.window.set_fullscreen) {
      in_.window.set_fullscreen(true);
    }
  }
}

void WatchWindowState::rescaled(float scale) {
  Paced paced(*this);
  scale_ = scale;
}

void WatchWindowState::opened(std::optional<std::pair<double, double>> position, double width, double height) {
  Paced paced(*this);
  size_ = {width, height};
  if (position) {
    position_ = position;
  }
}

void WatchWindowState::moved(double x, double y) {
  Paced paced(*this);
  position_ = std::pair{x, y};
  place_changed_ = true;
  // The confinement has to follow the window, so it is set again after a move, and likewise after
  // a resize.
  control_.reclip();
}

void WatchWindowState::resized(double width, double height) {
  Paced paced(*this);
  size_ = {width, height};
  place_changed_ = true;
  control_.reclip();
}

void WatchWindowState::pressed() {
  Paced paced(*this);
  if (control_.controlling()) {
    return;
  }
  // After the end a single press closes at once and does not wait for the 4 seconds to pass.
  if (status_.kind == WatchStatus::Kind::Over) {
    close(status_.reason);
    return;
  }
  const auto now = paced.start;
  if (last_press_ && now - *last_press_ < kDoublePress) {
    // Forgets the pair, so a third quick press does not toggle again: presses at 0, 300 and 500 ms
    // toggle at 300, and the one at 500 starts a new pair.
    last_press_.reset();
    toggle_fullscreen();
  } else {
    last_press_ = now;
  }
}

void WatchWindowState::toggle_fullscreen() {
  if (!identified_) {
    return;
  }
  // Set before the hook, so the window's own report of the change finds the state already in
  // agreement.
  fullscreen_ = !fullscreen_;
  if (in_.window.set_fullscreen) {
    in_.window.set_fullscreen(fullscreen_);
  }
}

void WatchWindowState::escape_pressed() {
  Paced paced(*this);
  if (fullscreen_) {
    toggle_fullscreen();
  }
}

// Stores the window's report without calling the hook, so the two cannot set each other off.
void WatchWindowState::fullscreen_changed(bool on) {
  fullscreen_ = on;
}

void WatchWindowState::focus(bool focused) {
  Paced paced(*this);
  control_.focus(focused);
}

void WatchWindowState::control_input(const std::function<void(ControlMode&)>& act) {
  Paced paced(*this);
  act(control_);
}

void WatchWindowState::take_control() {
  Paced paced(*this);
  control_.take_control(closing_);
}

void WatchWindowState::look_move(std::int16_t dx, std::int16_t dy) {
  Paced paced(*this);
  control_.look_move(dx, dy);
}

// Passes a picture size of 0 x 0 while there is no picture.
std::optional<ControlMode::Point> WatchWindowState::picture_point(double x, double y) const {
  return window_to_picture_point(x, y, size_.first, size_.second, current_ ? current_->width : 0,
                                 current_ ? current_->height : 0);
}

void WatchWindowState::mark_stream_over(OverLine line, const std::string& reason) {
  // Control ends even when the stream was already over; just the recorded reason and time stay
  // those of the first end.
  control_.over(false);
  if (status_.kind == WatchStatus::Kind::Over) {
    return;  // the first end wins
  }
  log_->info("watch: the stream is over line={} close={}", over_line_text(line), reason);
  status_.kind = WatchStatus::Kind::Over;
  status_.since = in_.now();
  status_.reason = reason;
  status_.line = line;
}

// The order matters. closing_ goes up first, so a call that comes back in returns at once. Control
// ends and the cursor is freed before the closed line is written, and closed_reason_ is set after
// it because write() drops everything once that is set. The hook comes last, when the session has
// been told to stop.
void WatchWindowState::close(const std::string& reason) {
  if (closing_) {
    return;
  }
  closing_ = true;
  log_->info("watch: closing reason={}", reason);
  control_.over(false);
  control_.release_clip();
  control_.look_flag()->store(false);
  write(FromWatchClosed{reason});
  closed_reason_ = reason;
  send(SessionStop{});
  if (on_close) {
    on_close();
  }
}

}  // namespace tovrin::stream
