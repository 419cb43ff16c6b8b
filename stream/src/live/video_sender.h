#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/channel.h"
#include "media/media_types.h"
#include "stream/media/encode/encoder_thread.h"
#include "stream/src/live/keyframe_gate.h"
#include "stream/src/live/link_estimate.h"
#include "stream/src/live/record/recording.h"

namespace tovrin::stream {

/// What the video sender wrote, shared with the once-a-second rate plan. Totals, never reset.
struct PumpCounters {
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> keyframe_requests{0};
  std::atomic<std::uint32_t> current_kbps{0};
};

/// The room's video source of the published track, as the sender feeds it. Any thread.
class LiveVideoSource {
 public:
  virtual ~LiveVideoSource() = default;
  /// False when the source did not take the unit.
  virtual bool capture_encoded_frame(const media::EncodedUnit& unit, std::int64_t timestamp_us, std::uint32_t width,
                                     std::uint32_t height) = 0;
  /// True once per key-frame request since the last call.
  virtual bool take_keyframe_request() = 0;
  /// A source that notices requests as they come calls `hook` then, on its own thread, instead
  /// of keeping them for `take_keyframe_request`; an empty hook stops that.
  virtual void set_keyframe_hook(std::function<void()> hook) { (void)hook; }
  /// The newest target of the room in bits per second, once.
  virtual std::optional<std::uint64_t> take_rate_update() = 0;
  /// The link's newest report on the track, once; a link whose server sets targets has none.
  virtual std::optional<LinkReport> take_link_report() { return std::nullopt; }
};

struct SetVideoSource {
  std::shared_ptr<LiveVideoSource> source;  // none: stop feeding
  media::VideoCodec codec = media::VideoCodec::H264;
};
struct SetUploadCap {
  std::uint32_t kbps = 0;
};
struct SetRecordTap {
  std::optional<RecordingUnitTap> tap;
};
using PumpCommand = std::variant<SetVideoSource, SetUploadCap, SetRecordTap>;

enum class SenderEvent { EncoderEnded, CodecChanged };

/// The bridge from the encoder thread to the room's video source: each unit is sent at once or
/// dropped, key-frame requests and rate targets go back to the encoder. Until the room sets a
/// target, the rate follows what the link's reports say it carries. One pass at a time, so a
/// test drives it under its own clock; the thread "tovrin-stream-pump" loops `pass`.
class VideoSender {
 public:
  struct Ends {
    base::Receiver<media::EncodedUnit> units;
    base::Receiver<PumpCommand> commands;
    base::Sender<stream_media::EncoderCommand> encoder;
    /// Wakes the encoder after a key-frame request; may be empty.
    std::function<void()> wake_encoder;
  };
  VideoSender(Ends ends, std::shared_ptr<stream_media::EncoderStats> stats, std::shared_ptr<PumpCounters> counters,
              std::function<void(SenderEvent)> post, std::uint32_t upload_cap_kbps,
              std::function<std::int64_t()> monotonic_ms);
  ~VideoSender();
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  /// Where the sources' key-frame requests go; closed when the sender ends.
  const std::shared_ptr<KeyframeGate>& keyframes() const { return keyframes_; }

  enum class Pass { Continue, End };
  Pass pass(std::chrono::milliseconds wait);
  /// Loops `pass` with the 50 ms unit wait until an input closes.
  void run();

  static constexpr std::uint32_t kFloorKbps = 300;

 private:
  void handle(const PumpCommand& command);
  void set_source(std::shared_ptr<LiveVideoSource> source);
  void poll_source();
  void send_unit(media::EncodedUnit unit);
  void set_rate(std::uint32_t kbps);
  void follow_link(const LinkReport& report);
  void change_rate(std::uint32_t asked_kbps);

  Ends ends_;
  std::shared_ptr<stream_media::EncoderStats> stats_;
  std::shared_ptr<PumpCounters> counters_;
  std::function<void(SenderEvent)> post_;
  std::function<std::int64_t()> now_ms_;
  std::uint32_t cap_kbps_;
  std::int64_t start_ms_;

  std::shared_ptr<LiveVideoSource> source_;
  media::VideoCodec source_codec_ = media::VideoCodec::H264;
  bool wait_keyframe_ = true;
  bool mismatch_reported_ = false;
  std::optional<std::uint32_t> room_target_kbps_;
  std::optional<LinkEstimate> estimate_;
  std::shared_ptr<KeyframeGate> keyframes_;
  std::uint32_t current_kbps_ = 0;
  std::optional<RecordingUnitTap> tap_;
  bool sent_before_ = false;
  std::uint32_t previous_ts_ = 0;
  std::uint64_t wraps_ = 0;
};

/// The microsecond time of a 90 kHz timestamp extended with its wrap count.
std::int64_t extended_timestamp_us(std::uint64_t wraps, std::uint32_t ticks);
/// A step from `previous` to `next` that crossed 2^32 forwards (not a step back).
bool timestamp_wrapped(std::uint32_t previous, std::uint32_t next);

}  // namespace tovrin::stream
