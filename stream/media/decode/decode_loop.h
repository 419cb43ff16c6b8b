#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/channel.h"
#include "stream/media/decode/decoded_frame.h"
#include "stream/media/decode/mf_decoder.h"
#include "stream/media/decode/openh264_decoder.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream_media {

/// Where the loop gets its decoders and its time; tests hand in fakes.
struct DecoderSource {
  std::function<bool()> h264_main_available;
  std::function<base::Result<std::unique_ptr<MfDecoder>>(VideoCodec, std::uint32_t, std::uint32_t)> open_main;
  std::function<base::Result<std::unique_ptr<SoftH264Decoder>>()> open_soft;
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// libavcodec as the main decoder, OpenH264 as the software one, the steady clock.
DecoderSource real_decoders();

/// Extends the 32-bit 90 kHz timestamp across wraps (and small backward steps) to 64 bits.
class TimestampUnwrapper {
 public:
  std::int64_t extend(std::uint32_t timestamp);

 private:
  std::optional<std::uint32_t> last_;
  std::int64_t extended_ = 0;
};

/// 90 kHz ticks as 100 ns units.
inline std::int64_t decoder_time(std::int64_t ticks) {
  return ticks * 1000 / 9;
}

struct H264DecoderState {
  std::unique_ptr<MfDecoder> decoder;
  std::uint32_t failures = 0;
  std::uint32_t empty_feeds = 0;
  bool use_openh264 = false;
  /// Arrival of the unit that last asked for a keyframe while waiting for one.
  std::optional<std::chrono::steady_clock::time_point> asked_at;
};

/// Turns encoded units into pictures in the slot and events for the window, one unit at a time.
class DecodeLoop {
 public:
  using Clock = std::chrono::steady_clock;

  DecodeLoop(std::shared_ptr<LatestFrameSlot> slot, base::Sender<DecodeEvent> events, bool cpu_chosen,
             DecoderSource source, std::shared_ptr<spdlog::logger> log);
  ~DecodeLoop();
  DecodeLoop(const DecodeLoop&) = delete;
  DecodeLoop& operator=(const DecodeLoop&) = delete;

  /// False when the software decoder could not be made: nothing may be decoded then.
  bool start();
  void handle(const ReceivedUnit& unit);
  /// The pace report, due every ten seconds while units come.
  void report_pace();

  const H264DecoderState& h264() const { return h264_; }
  bool av1_given_up() const { return av1_given_up_; }
  std::uint64_t generation() const { return generation_; }

 private:
  struct Av1Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Av1Size&) const = default;
  };

  void open_h264_decoder();
  void handle_h264(const ReceivedUnit& unit, std::int64_t time);
  void handle_av1(const ReceivedUnit& unit, std::int64_t time);
  bool open_av1(Av1Size size);
  void h264_failed(const std::string& error);
  void av1_failed(const std::string& error, bool on_gpu);
  void decode_soft(ByteView bytes);
  void emit(Nv12Picture picture, VideoCodec codec, bool cpu);
  void send(DecodeEvent event);

  std::shared_ptr<LatestFrameSlot> slot_;
  base::Sender<DecodeEvent> events_;
  bool cpu_chosen_;
  DecoderSource source_;
  std::shared_ptr<spdlog::logger> log_;

  std::unique_ptr<SoftH264Decoder> soft_;
  H264DecoderState h264_;

  std::unique_ptr<MfDecoder> av1_;
  Av1Size av1_open_size_;
  std::uint32_t av1_failures_ = 0;
  bool av1_wait_keyframe_ = false;
  bool av1_given_up_ = false;
  Av1Size av1_last_size_{1920, 1080};

  TimestampUnwrapper unwrap_;
  std::uint64_t generation_ = 0;

  std::optional<Clock::time_point> previous_arrival_;
  std::uint64_t pace_units_ = 0;
  Clock::duration max_gap_{};
  Clock::duration max_work_{};
  std::uint64_t slow_ = 0;
  Clock::time_point last_report_{};
};

/// Body of the decode thread: ends when the unit channel closes (or at once without OpenH264),
/// then lets the event channel close.
void run_decode_loop(base::Receiver<ReceivedUnit> units, std::shared_ptr<LatestFrameSlot> slot,
                     base::Sender<DecodeEvent> events, bool cpu_chosen, DecoderSource source = real_decoders());

}  // namespace tovrin::stream_media
