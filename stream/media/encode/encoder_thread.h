#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "media/media_types.h"
#include "stream/media/capture/captured_frame.h"
#include "stream/media/capture/scaler.h"
#include "stream/media/encode/resolution_step.h"
#include "stream/media/encode/video_encoder.h"

namespace tovrin::stream_media {

using media::EncodedUnit;

/// What the live session, the video sender and the recording ask of the encoder thread.
struct EncoderCommand {
  enum class Tag : std::uint8_t { ForceKeyframe = 0, SetBitrate = 1, SwitchCodec = 2, SetPlan = 3 };
  Tag tag = Tag::ForceKeyframe;
  std::uint8_t flag = 0;    // SwitchCodec: the codec byte; SetPlan: the resolution step
  std::uint32_t value = 0;  // SetBitrate: bits per second; SetPlan: frame rate

  static EncoderCommand force_keyframe() { return {Tag::ForceKeyframe, 0, 0}; }
  static EncoderCommand set_bitrate(std::uint32_t bps) { return {Tag::SetBitrate, 0, bps}; }
  static EncoderCommand switch_codec(VideoCodec codec) {
    return {Tag::SwitchCodec, static_cast<std::uint8_t>(codec), 0};
  }
  static EncoderCommand set_plan(std::uint32_t fps, ResolutionStep step) {
    return {Tag::SetPlan, static_cast<std::uint8_t>(step), fps};
  }
};

/// Written by the encoder thread only; read by anyone at any time. Totals are never reset.
struct EncoderStats {
  std::atomic<std::uint64_t> frames_taken{0};
  std::atomic<std::uint64_t> frames_skipped{0};
  std::atomic<std::uint64_t> frames_repeated{0};
  std::atomic<std::uint64_t> units_out{0};
  std::atomic<std::uint64_t> keyframes_out{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint64_t> last_encode_us{0};
  std::atomic<std::uint64_t> encode_count{0};
  std::atomic<std::uint64_t> encode_us_total{0};
  std::atomic<std::uint64_t> encode_us_max{0};
  std::atomic<std::uint32_t> bitrate_bps{0};
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
  std::atomic<std::uint32_t> fps{0};
  std::atomic<std::uint8_t> codec{0};

  std::string description() const {
    std::lock_guard lock(mutex_);
    return description_;
  }
  void set_description(std::string text) {
    std::lock_guard lock(mutex_);
    description_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string description_;
};

using EncoderReopen = std::function<base::Result<std::unique_ptr<VideoEncoder>>(const EncoderRequest&)>;

/// The clocks the encoder thread reads; tests give manual ones.
struct EncoderClocks {
  std::function<std::int64_t()> monotonic_us;    // pacing, throttle, encode durations
  std::function<std::int64_t()> capture_100ns;   // the capture clock, for repeat times
  std::function<std::int64_t()> wall_subsec_ns;  // sub-second part of the wall clock; negative before 1970
  static EncoderClocks real();
};

/// The frame rate the source is taken to deliver; below it frames are paced.
inline constexpr std::uint32_t kSourceFrameRate = 60;

/// Not a picture: sent on the frame channel after a command, it wakes the encoder thread, which
/// then acts on the command at once (a key frame asked for goes out on the last frame) instead of
/// at the next captured frame or the once-a-second repeat of a still source.
CapturedFrame encoder_wake();
bool is_encoder_wake(const CapturedFrame& frame);

/// One pass at a time of the encoder thread, so that its logic runs under a test's own clock.
class EncoderLoop {
 public:
  EncoderLoop(base::Receiver<CapturedFrame> frames, base::Receiver<EncoderCommand> commands,
              base::Sender<EncodedUnit> units, std::unique_ptr<VideoEncoder> encoder,
              std::shared_ptr<EncoderStats> stats, EncoderReopen reopen, std::unique_ptr<GpuScaler> scaler,
              ResolutionStep step, EncoderClocks clocks);
  ~EncoderLoop();
  EncoderLoop(const EncoderLoop&) = delete;
  EncoderLoop& operator=(const EncoderLoop&) = delete;

  enum class Pass { Continue, End };
  /// Waits up to `wait` for a frame and handles it (or the quiet second).
  Pass pass(std::chrono::milliseconds wait);

  bool has_scaler() const { return scaler_ != nullptr; }

 private:
  /// True when a key frame was asked for.
  bool apply_commands();
  /// `key_asked`: a key frame was just asked for; the frame is encoded whatever the pacing says.
  Pass handle(CapturedFrame frame, bool key_asked);
  void send_unit(const EncoderOutput& output);

  base::Receiver<CapturedFrame> frames_;
  base::Receiver<EncoderCommand> commands_;
  base::Sender<EncodedUnit> units_;
  std::unique_ptr<VideoEncoder> encoder_;
  std::shared_ptr<EncoderStats> stats_;
  EncoderReopen reopen_;
  std::unique_ptr<GpuScaler> scaler_;
  EncoderClocks clocks_;
  std::int64_t start_us_ = 0;

  std::uint32_t enc_width_ = 0;
  std::uint32_t enc_height_ = 0;
  std::uint32_t asked_fps_ = 1;
  std::uint32_t asked_bitrate_ = 0;
  VideoCodec asked_codec_ = VideoCodec::H264;
  ResolutionStep step_ = ResolutionStep::Native;
  bool reopen_pending_ = false;
  std::optional<std::int64_t> last_failed_reopen_us_;

  std::optional<CapturedFrame> last_frame_;
  bool quiet_ = false;

  std::uint32_t pace_fps_ = 0;
  std::int64_t interval_us_ = 1'000'000;
  std::int64_t last_paced_us_ = 0;
  std::int64_t carry_us_ = 0;
  bool have_last_ = false;

  std::optional<Bytes> sequence_header_;
  std::uint32_t ts_offset_ = 0;
  std::optional<std::int64_t> ts_base_;
  std::uint32_t last_ts_ = 0;
};

/// Body of "tovrin-video-enc": runs until the frame channel closes, the unit receiver goes,
/// or an H.264 encode fails.
void run_encoder_thread(base::Receiver<CapturedFrame> frames, base::Receiver<EncoderCommand> commands,
                        base::Sender<EncodedUnit> units, std::unique_ptr<VideoEncoder> encoder,
                        std::shared_ptr<EncoderStats> stats, EncoderReopen reopen, std::unique_ptr<GpuScaler> scaler,
                        ResolutionStep step);

/// 90 kHz ticks of a capture-time difference in 100 ns units (exact, truncating, modulo 2^32).
std::uint32_t ticks_90khz(std::int64_t delta_100ns);

}  // namespace tovrin::stream_media
