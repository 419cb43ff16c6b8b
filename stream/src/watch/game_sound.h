#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "stream/media/audio/sound_ring.h"
#include "stream/src/watch/drift_resampler.h"
#include "stream/src/watch/sync_marks.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream {

/// The viewer's game-sound volume and mute, written by the window, read by the output.
class SoundVolume {
 public:
  explicit SoundVolume(float volume) : volume_(volume) {}
  /// Limited to 0..2; NaN is ignored.
  void set_volume(float volume);
  void set_muted(bool muted) { muted_.store(muted, std::memory_order_relaxed); }
  bool is_muted() const { return muted_.load(std::memory_order_relaxed); }
  float volume() const { return volume_.load(std::memory_order_relaxed); }
  float gain() const { return is_muted() ? 0.0f : volume(); }

 private:
  std::atomic<float> volume_;
  std::atomic<bool> muted_{false};
};

enum class OutputState : std::uint8_t { NotOpen = 0, Open = 1, NoOutput = 2 };

struct SoundStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> played{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> output_errors{0};
  std::atomic<OutputState> output{OutputState::NotOpen};
};

/// One 10 ms frame of 48 kHz stereo 16-bit samples, interleaved.
using GameSoundFrame = std::vector<std::int16_t>;

/// How many frames may wait for the sound thread: half a second, far more than the 100 ms the
/// playout keeps. A stalled thread then costs frames, not memory.
inline constexpr std::size_t kSoundQueueCapacity = 50;

/// The game-audio task's hand-over: 48 kHz stereo frames only, into the bounded queue; a full
/// queue drops the frame and counts it.
class SoundForwarder {
 public:
  explicit SoundForwarder(base::Sender<GameSoundFrame> queue) : queue_(std::move(queue)) {}
  /// False once the queue has closed: the task ends.
  bool forward(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::uint32_t channels);
  std::uint64_t overflowed() const { return overflowed_; }

 private:
  base::Sender<GameSoundFrame> queue_;
  std::uint64_t overflowed_ = 0;
};

/// Stereo samples for `channels` outputs: mono is the mean, extra channels are silent.
std::vector<float> map_channels(std::span<const float> stereo, std::uint32_t channels);

/// The skew hook from its variable's value: none when unset or refused (with the refusal's `why`).
struct SkewHook {
  std::optional<std::int32_t> ppm;
  std::optional<std::string> why;
};
SkewHook parse_skew_hook(std::optional<std::string_view> value);

/// Keeps the ring near 40 ms by nudging the resampling ratio at most 0.1 % away from 1.
class DriftControl {
 public:
  enum class Mode { Off, FirstPending, Running };
  explicit DriftControl(Mode mode) : mode_(mode) {}

  /// After a queued (or ring-full) frame, with the ring's fill in whole milliseconds.
  void step(std::uint64_t fill_ms);
  /// The next step starts over from the fill it sees, at ratio 1.
  void reprimed() { reprimed_ = true; }
  /// A frame dropped over 100 ms: the average jumps to the fill, the ratio stays.
  void dropped(std::uint64_t fill_ms);

  Mode mode() const { return mode_; }
  double ratio() const { return ratio_; }
  double average_ms() const { return average_; }
  double correction_ppm() const { return correction_; }

 private:
  Mode mode_;
  double average_ = 0;
  double correction_ = 0;
  double ratio_ = 1.0;
  bool reprimed_ = false;
};

/// Counts gaps of a continuous test tone on the left channel.
class DropoutCounter {
 public:
  /// The dropouts this frame added.
  std::uint32_t feed(std::span<const std::int16_t> frame);
  std::uint64_t count() const { return count_; }

 private:
  bool armed_ = false;
  std::uint32_t quiet_ = 0;
  std::uint64_t count_ = 0;
};

/// The output that game sound plays through: the ring it fills and its channel count.
struct GameOutput {
  std::shared_ptr<stream_media::SoundRing> ring;
  std::uint32_t channels = 2;
  std::uint64_t id = 0;
};
/// Opens the output, or answers the error text.
using GameOutputOpener = std::function<std::variant<GameOutput, std::string>()>;
/// Releases an output opened by the opener.
using GameOutputCloser = std::function<void(std::uint64_t id)>;

struct GameSoundOptions {
  bool dropouts = false;
  bool drift_off = false;
  std::optional<std::int32_t> skew_ppm;
  /// With the sync-mark hook: clicks are reported here.
  std::shared_ptr<SyncMarks> sync_marks = nullptr;
};
/// From the environment, logging a refused skew hook.
GameSoundOptions game_sound_options_from_env(spdlog::logger& log);

/// What the game-sound thread does with each frame, apart from waiting for it.
class GamePlayout {
 public:
  using Clock = std::chrono::steady_clock;
  GamePlayout(std::shared_ptr<SoundVolume> volume, std::shared_ptr<SoundStats> stats, GameSoundOptions options,
              GameOutputOpener open, std::function<Clock::time_point()> now, std::shared_ptr<spdlog::logger> log);

  void frame(const GameSoundFrame& frame);
  /// Playout ends: the output goes back to not open.
  void end(const GameOutputCloser& close);

  const DriftControl& drift() const { return drift_; }
  std::uint64_t reprimes() const { return reprimes_; }
  bool has_converter() const { return converter_ != nullptr; }

 private:
  void open_output();
  bool queue(std::span<const float> samples);
  /// A click of the sync pattern: a loud frame after a quiet one. `report` false only follows it.
  void detect_click(const GameSoundFrame& frame, bool report, std::optional<std::uint64_t> fill);
  std::uint64_t fill_samples() const;
  void report();

  std::shared_ptr<SoundVolume> volume_;
  std::shared_ptr<SoundStats> stats_;
  GameSoundOptions options_;
  GameOutputOpener open_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<spdlog::logger> log_;

  std::optional<GameOutput> output_;
  bool open_failed_ = false;
  std::unique_ptr<DriftResampler> converter_;
  DriftControl drift_{DriftControl::Mode::Off};
  std::uint64_t reprimes_ = 0;
  DropoutCounter dropouts_;
  bool loud_ = false;
  Clock::time_point last_report_;
};

/// Body of the game-sound thread: plays every frame until the queue closes.
void run_game_sound(base::Receiver<GameSoundFrame> frames, std::shared_ptr<SoundVolume> volume,
                    std::shared_ptr<SoundStats> stats, GameOutputOpener open, GameOutputCloser close,
                    std::shared_ptr<SyncMarks> sync_marks = nullptr);

}  // namespace tovrin::stream
