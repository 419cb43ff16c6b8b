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
constexpr auto kNoPictureWait = std::chrono::seconds(8);
constexpr auto kStatusSpacing = std::chrono::seconds(1);

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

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

void FreezeCounter::note_frame(std::chrono::steady_clock::time_point stamp, std::chrono::microseconds limit,
                               spdlog::logger& log) {
  if (previous && stamp - *previous > limit) {
    ++count;
    log.debug("watch: freeze gap_ms={} limit_ms={}", whole_ms(stamp - *previous),
              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  }
  previous = stamp;
}

WatchWindowState::WatchWindowState(WatchWindowInputs inputs)
    : in_(std::move(inputs)), log_(logger(target::kWatchWindow)) {
  volume_ = clamp_volume(in_.volume, 1.0f);
  if (in_.sound_volume) {
    in_.sound_volume->set_volume(volume_);
  }
  opened_at_ = in_.now();
  last_status_at_ = opened_at_;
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
  if (const auto* prefs = std::get_if<watch_input::Prefs>(&input)) {
    show_stats_ = prefs->show_stats;
    lang_ = prefs->lang;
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
  const auto now = in_.now();
  if (std::holds_alternative<EventJoined>(event)) {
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
    line.window_lag_ms = std::exchange(net_lag_ms_, 0);
    line.window_handle_ms = std::exchange(net_handle_ms_, 0);
    write(line);
  }
}

void WatchWindowState::decode_event(Clock::time_point stamp, const client::DecodeEvent& event) {
  const auto now = in_.now();
  const auto lag = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(whole_ms(now - stamp), 0, std::numeric_limits<std::uint32_t>::max()));
  if (const auto* decoded = std::get_if<client::Decoded>(&event)) {
    net_lag_ms_ = std::max(net_lag_ms_, lag);
    ++frames_;
    const auto interval = in_.counters->frame_interval_us.load();
    const auto limit = freeze_limit(
        interval == 0 ? std::nullopt : std::optional(std::chrono::microseconds(static_cast<std::int64_t>(interval))));
    freezes_.note_frame(stamp, limit, *log_);
    last_frame_at_ = stamp;
    if (!first_frame_at_) {
      first_frame_at_ = stamp;
    }
    resubscribed_ = false;
    codec_ = decoded->codec == client::VideoCodec::Av1 ? VideoCodec::Av1 : VideoCodec::H264;
    cpu_ = decoded->cpu;
    if (auto picture = in_.frames->take()) {
      current_ = std::move(picture);
    }
    if (status_.kind != WatchStatus::Kind::Showing && status_.kind != WatchStatus::Kind::Over) {
      if (frames_ == 1) {
        log_->info("watch: first picture ms={} codec={}", whole_ms(now - opened_at_),
                   decoded->codec == client::VideoCodec::Av1 ? "av1" : "h264");
      }
      status_.kind = WatchStatus::Kind::Showing;
    }
  } else if (std::holds_alternative<client::KeyframeNeeded>(event)) {
    send(SessionKeyframeRequest{});
  } else if (std::holds_alternative<client::Av1Unavailable>(event)) {
    log_->warn("watch: this PC cannot decode the stream");
    if (status_.kind != WatchStatus::Kind::Over) {
      status_.kind = WatchStatus::Kind::CannotPlay;
    }
  }
}

void WatchWindowState::tick() {
  if (closing_) {
    return;
  }
  const auto now = in_.now();
  if (status_.kind == WatchStatus::Kind::Over && now - status_.since >= kOverLinger) {
    close(status_.reason);
    return;
  }
  if ((status_.kind == WatchStatus::Kind::Waiting || status_.kind == WatchStatus::Kind::Showing) && no_picture_clock_) {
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
  if (auto newest = in_.frames->take(); newest && (!current_ || newest->generation != current_->generation)) {
    current_ = std::move(newest);
  }
  if (now - last_status_at_ >= kStatusSpacing) {
    write_status(now);
  }
}

void WatchWindowState::write_status(Clock::time_point now) {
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
  line.codec = codec_;
  line.frames = frames_;
  line.freezes = freezes_.count;
  if (cpu_) {
    line.decoder = *cpu_ ? RunningDecoder::Cpu : RunningDecoder::Gpu;
  }
  write(line);
}

void WatchWindowState::stop_watching() {
  close(status_.close_reason());
}

void WatchWindowState::set_volume_percent(float percent) {
  volume_ = clamp_volume(percent / 100.0f, volume_);
  if (in_.sound_volume) {
    in_.sound_volume->set_volume(volume_);
  }
}

void WatchWindowState::volume_released() {
  write(FromWatchVolume{volume_});
}

void WatchWindowState::mark_stream_over(OverLine line, const std::string& reason) {
  if (status_.kind == WatchStatus::Kind::Over) {
    return;  // the first end wins
  }
  log_->info("watch: the stream is over line={} close={}", over_line_text(line), reason);
  status_.kind = WatchStatus::Kind::Over;
  status_.since = in_.now();
  status_.reason = reason;
  status_.line = line;
}

void WatchWindowState::close(const std::string& reason) {
  if (closing_) {
    return;
  }
  closing_ = true;
  log_->info("watch: closing reason={}", reason);
  write(FromWatchClosed{reason});
  closed_reason_ = reason;
  send(SessionStop{});
  if (on_close) {
    on_close();
  }
}

}  // namespace tovrin::stream
