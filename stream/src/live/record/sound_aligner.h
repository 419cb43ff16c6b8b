#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tovrin::stream {

/// What an aligner absorbed, in the order the summary logs them.
struct AlignCounters {
  std::uint32_t trims = 0;
  std::uint64_t trimmed = 0;
  std::uint32_t pads = 0;
  std::uint64_t padded = 0;
  std::uint64_t missing = 0;
  std::uint32_t moves = 0;
  std::uint64_t overflow = 0;
  std::uint32_t restarts = 0;
};

/// Puts one sound input (stereo float chunks stamped on the recording clock, in 48 kHz frames)
/// on that clock: late chunks are padded, stale ones trimmed, drift corrected, and a stalled
/// input gives silence. Owned by the recorder thread.
class SoundAligner {
 public:
  static constexpr std::int64_t kLimitFrames = 144000;  // 3 s
  static constexpr std::size_t kBlockFrames = 480;

  SoundAligner();

  /// `values` interleaved (2 per frame); `stamp` is the clock position just after its last frame.
  void push(std::span<const float> values, std::int64_t stamp);
  /// Exactly 480 frames at clock position `position` into `out` (960 values).
  void take(std::int64_t position, std::span<float> out);
  /// The input's source was replaced: the next push re-anchors.
  void request_restart() { restart_requested_ = true; }

  const AlignCounters& counters() const { return counters_; }
  std::int64_t buffered_frames() const { return static_cast<std::int64_t>(size_); }

 private:
  // A ring of frames (two values each).
  void drop_front(std::size_t frames);
  void drop_back(std::size_t frames);
  void append(const float* values, std::size_t frames);
  void append_silence(std::size_t frames);
  void copy_front(float* out, std::size_t frames);
  void clear_offsets() {
    offset_count_ = 0;
    offset_index_ = 0;
  }

  std::vector<float> ring_;
  std::size_t head_ = 0;  // frame index of the oldest frame
  std::size_t size_ = 0;  // frames held
  bool anchored_ = false;
  std::int64_t end_ = 0;
  bool has_stamp_ = false;
  std::int64_t last_stamp_ = 0;
  std::array<std::int64_t, 64> offsets_{};
  std::uint64_t offset_count_ = 0;
  std::size_t offset_index_ = 0;
  AlignCounters counters_;
  bool taken_ = false;
  bool restart_requested_ = false;
};

/// The limiter of the "Mix" track: gain at once down to a block's peak, back up with a 200 ms
/// release.
struct MixLimiter {
  float gain = 1.0f;
};

/// Mixes one 10 ms block of the three inputs into "Mix", "Game" and "Voices" (960 values each in
/// `out`, in that order).
void mix_frames(MixLimiter& limiter, std::span<const float> game, std::span<const float> friends,
                std::span<const float> mic, bool use_friends, bool use_mic, std::span<float> out);

/// Float to 16 bits as the encoders take it: clamped, scaled by 32767, truncated.
void to_pcm16(std::span<const float> in, std::span<std::int16_t> out);

}  // namespace tovrin::stream
