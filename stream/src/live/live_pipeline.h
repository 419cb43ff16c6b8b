#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stream/media/encode/encoder_thread.h"
#include "stream/src/live/game_audio_feed.h"
#include "stream/src/live/live_recording.h"
#include "stream/src/live/rate_plan.h"
#include "stream/src/live/video_sender.h"
#include "stream/src/live_messages.h"

namespace tovrin::stream {

/// The running threads of one stream (capture, encoder, video sender) as the session drives
/// them. Only the session touches it.
class PipelineThreads {
 public:
  virtual ~PipelineThreads() = default;
  virtual void send_encoder(const stream_media::EncoderCommand& command) = 0;
  virtual void send_pump(PumpCommand command) = 0;
  virtual const stream_media::EncoderStats& encoder_stats() const = 0;
  virtual const PumpCounters& pump_counters() const = 0;
  /// Capture arrivals and the sum of their delays.
  virtual std::pair<std::uint64_t, std::uint64_t> capture_counts() const = 0;
  /// Stops the sender, the capture and the encoder, each join waiting at most `limit_ms`; logs
  /// the threads that did not end.
  virtual void join_threads(std::int64_t limit_ms) = 0;
  /// Remote control: a packet from the room on the topic "control", and who may send them.
  virtual void pass_control_packet(std::vector<std::uint8_t> bytes, std::optional<std::string> sender) = 0;
  virtual void set_controller(const std::optional<std::string>& identity) = 0;
  /// Stops the inject thread first of all, waiting at most `limit_ms`.
  virtual void stop_inject(std::int64_t limit_ms) = 0;
  /// Asks the encoder for a keyframe from any thread (a recording's start needs one).
  virtual std::function<void()> keyframe_requester() const { return {}; }
};

/// A background job the teardown may wait for: done once it has run; `waiter` runs then.
struct BackgroundTask {
  bool done = false;
  std::function<void()> waiter;
  /// Marks the job done and wakes whoever waits for it.
  void finish() {
    done = true;
    if (auto w = std::exchange(waiter, nullptr)) {
      w();
    }
  }
};

/// Everything that lives as long as one stream and that the session keeps.
struct LivePipeline {
  std::unique_ptr<PipelineThreads> threads;
  StreamQuality quality;
  media::VideoCodec codec = media::VideoCodec::H264;
  bool x264 = false;
  StreamEncoder encoder_kind = StreamEncoder::Auto;
  RatePlan rate_plan{1, stream_media::ResolutionStep::Native, false};
  RateCounters previous_counters;
  std::int64_t last_tick_ms = 0;

  bool app_gone = false;
  bool room_gone = false;
  bool in_room = false;
  std::optional<std::string> video_track;
  media::VideoCodec published_codec = media::VideoCodec::H264;
  std::uint32_t published_kbps = 0;
  std::optional<std::string> controller;
  std::optional<std::string> left_controller;
  std::set<std::string> look_errors;  // kinds of look-record failures already logged
};

}  // namespace tovrin::stream
