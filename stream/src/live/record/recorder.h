#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media/media_types.h"
#include "stream/src/live/record/aac_encoder.h"
#include "stream/src/live/record/disk.h"
#include "stream/src/live/record/fmp4_writer.h"
#include "stream/src/live/record/record_stop.h"
#include "stream/src/live/record/sound_aligner.h"

namespace tovrin::stream {

using RecordClock = std::chrono::steady_clock;

/// One encoded unit as the live pump offers it to a recording.
struct RecordUnit {
  media::EncodedUnit unit;
  RecordClock::time_point captured;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The status of one recording, written by the recorder thread and read by the live session.
struct RecordingShared {
  std::atomic<std::uint64_t> ms{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> heartbeat{0};
  std::atomic<std::uint32_t> part{0};
  std::uint32_t seq = 0;
  std::atomic<bool> on{false};
  std::atomic<bool> friends{false};
  std::atomic<bool> mic{false};
  std::atomic<std::uint8_t> final_reason{0};    // 0 none, else the code plus 1
  std::atomic<std::uint8_t> stop_request{0};    // 0 none, else the code plus 1
  std::atomic<std::uint64_t> units_dropped{0};  // kept by the live pump
};

/// A `recording` line's values.
struct RecordingStatus {
  std::uint64_t ms = 0;
  std::uint64_t bytes = 0;
  std::uint32_t part = 0;
  std::uint32_t seq = 0;
  std::optional<RecordStop> reason;
  bool on = false;
  bool friends = false;
  bool mic = false;
  bool operator==(const RecordingStatus&) const = default;
};

/// The recorder's work on its thread ("tovrin-rec"): video intake and parts, the sound inputs'
/// alignment and mixing, the AAC tracks and the status. Not thread-safe: one thread drives it.
class Recorder {
 public:
  struct Inputs {
    bool friends_present = false;
    bool mic_present = false;
    bool friends_wanted = false;
    bool mic_wanted = false;
  };

  Recorder(PartSink& sink, const AacEncoderFactory& encoders, std::function<void()> keyframe_request,
           std::shared_ptr<RecordingShared> shared, RecordClock::time_point start, Inputs inputs);

  /// Begins the wait for the first keyframe.
  void start_key_wait(RecordClock::time_point now) { key_wait_start_ = now; }
  void request_keyframe() { keyframe_request_(); }
  /// The encoders for part 1, made up front so a missing encoder shows before any unit.
  std::optional<RecordStop> open_start_encoders();

  void accept_video(RecordUnit unit);
  std::optional<RecordStop> write_video(std::uint64_t time, RecordUnit unit);
  std::optional<RecordStop> next_part(std::uint64_t time, RecordUnit unit, const char* why);

  /// Sound of the three inputs, 16-bit game pieces and float chunks, stamped with their instants.
  void push_game(std::span<const std::int16_t> values, RecordClock::time_point instant);
  void push_friends(std::span<const float> values, RecordClock::time_point instant);
  void push_mic(std::span<const float> values, RecordClock::time_point instant);
  void restart_game() { game_.request_restart(); }
  void restart_mic() { mic_.request_restart(); }
  void set_gate(bool friends, bool mic);
  /// A source came or went; the status follows when that changes what is written.
  void set_sources(bool friends_present, bool mic_present);

  /// Mixes every whole block that ends at or before `target` (clock position) and writes the
  /// video the sound has passed.
  std::optional<RecordStop> mix_record_audio(std::int64_t target);
  std::int64_t clock_position(RecordClock::time_point instant) const;

  void finish(RecordStop reason, bool drain);
  void update_status();
  void push_status();

  bool on() const { return on_; }
  bool part_open() const { return writer_ != nullptr; }
  std::uint32_t parts() const { return parts_; }
  std::uint64_t highest_time() const { return highest_time_; }
  std::uint64_t frames_in() const { return frames_in_; }
  std::uint64_t frames_skipped() const { return frames_skipped_; }
  std::uint64_t frames_written() const { return frames_written_; }
  std::uint64_t blocks() const { return blocks_; }
  std::int64_t mix_start() const { return mix_start_; }
  std::optional<std::chrono::milliseconds> key_wait() const { return key_wait_; }
  std::optional<RecordClock::time_point> key_wait_since() const { return key_wait_start_; }
  RecordClock::time_point first_unit() const { return first_unit_; }
  bool mixing_started() const { return mixing_started_; }
  std::uint64_t last_step() const { return last_step_; }
  RecordClock::time_point start() const { return start_; }
  const Inputs& inputs() const { return inputs_; }
  PartSink& sink() { return sink_; }
  /// Writes the units still queued (at a stop).
  std::optional<RecordStop> write_queued_video();
  std::vector<RecordingStatus> take_events() { return std::exchange(events_, {}); }
  std::array<AlignCounters, 3> align_counters() const {
    return {game_.counters(), friends_.counters(), mic_.counters()};
  }

 private:
  using Encoders = std::array<std::unique_ptr<AacEncoder>, 3>;
  std::variant<Encoders, RecordStop> open_aac_encoders();
  std::variant<std::unique_ptr<Fmp4Writer>, RecordStop> open_part_writer(std::unique_ptr<ByteSink> file,
                                                                         const RecordUnit& key, Encoders& encoders);
  std::variant<std::uint64_t, RecordStop> drain_aac_encoders();
  std::optional<RecordStop> write_packets(std::size_t track, bool draining);
  void reset_part_sound(std::uint64_t sound_base);
  bool use_friends() const { return inputs_.friends_present && inputs_.friends_wanted; }
  bool use_mic() const { return inputs_.mic_present && inputs_.mic_wanted; }

  PartSink& sink_;
  const AacEncoderFactory& factory_;
  std::function<void()> keyframe_request_;
  std::shared_ptr<RecordingShared> shared_;
  RecordClock::time_point start_;
  Inputs inputs_;

  std::unique_ptr<Fmp4Writer> writer_;
  Encoders encoders_;
  std::optional<Encoders> start_encoders_;
  std::deque<std::pair<std::uint64_t, RecordUnit>> video_;
  bool has_last_ = false;
  std::uint32_t last_stamp_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t video_base_ = 0;
  std::uint64_t highest_time_ = 0;
  std::uint64_t last_step_ = 0;
  bool waiting_ = false;
  std::uint64_t dropped_seen_ = 0;
  std::uint64_t part_video_base_ = 0;
  bool fat32_cut_pending_ = false;
  std::uint64_t frames_in_ = 0, frames_skipped_ = 0, frames_written_ = 0;
  std::uint64_t closed_bytes_ = 0;
  std::uint32_t parts_ = 1;
  std::optional<RecordClock::time_point> key_wait_start_;
  std::optional<std::chrono::milliseconds> key_wait_;
  RecordClock::time_point first_unit_{};

  SoundAligner game_, friends_, mic_;
  MixLimiter limiter_;
  std::array<std::vector<float>, 3> in_{std::vector<float>(960), std::vector<float>(960), std::vector<float>(960)};
  std::vector<float> out_ = std::vector<float>(2880);
  std::vector<std::int16_t> pcm_ = std::vector<std::int16_t>(960);
  std::vector<AacPacket> packets_;
  std::int64_t mix_start_ = 0;
  std::uint64_t blocks_ = 0;
  bool mixing_started_ = false;
  std::uint64_t part_sound_base_ = 0;
  std::uint64_t part_mixed_ = 0;
  std::array<std::uint64_t, 3> track_packets_{};  // packets out of each encoder in this part
  std::array<std::uint64_t, 3> track_written_{};
  std::array<std::optional<std::uint64_t>, 3> first_offset_{};

  RecordingStatus status_;
  bool on_ = true;
  std::vector<RecordingStatus> events_;
};

}  // namespace tovrin::stream
