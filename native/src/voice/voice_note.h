#pragma once

// Voice-note recording (Opus in Ogg, 48 kHz mono, 10 ms packets) and decoding for playback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "media/opus_handles.h"
#include "native/src/capture/standard_filter.h"
#include "native/src/voice/ogg.h"

namespace tovrin::native::voice {

inline constexpr std::uint64_t kMaxPackets = 12000;  // 120 s of 10 ms packets
inline constexpr std::uint64_t kMaxDecodedSamples = 120ull * 48000;

/// One process-wide lock around every libopus call of the voice-note code.
std::mutex& opus_lock();

/// Linear interpolation to 48 kHz, no low-pass.
class LinearResampler {
 public:
  explicit LinearResampler(double rate) : step_(rate / 48000.0) {}
  void process(std::span<const float> input, std::vector<float>& output);

 private:
  double step_;
  std::vector<float> pending_;
  double position_ = 0;
};

struct FinishedNote {
  Bytes ogg;
  std::uint32_t duration_ms = 0;
  Bytes waveform;
};

class VoiceNoteEncoder {
 public:
  static base::Result<std::unique_ptr<VoiceNoteEncoder>> create();
  ~VoiceNoteEncoder();
  VoiceNoteEncoder(const VoiceNoteEncoder&) = delete;
  VoiceNoteEncoder& operator=(const VoiceNoteEncoder&) = delete;

  /// One 480-sample frame in [-1, 1]; a level in dBFS every fifth packet.
  base::Result<std::optional<float>> push(std::span<const float> frame);
  FinishedNote finish();
  std::uint64_t packets() const { return packets_; }
  std::uint16_t pre_skip() const { return pre_skip_; }

 private:
  VoiceNoteEncoder() = default;
  media::OpusEncoderHandle opus_;
  std::unique_ptr<StandardFilter> denoise_;
  std::optional<OggWriter> ogg_;
  std::array<std::uint8_t, 1500> packet_{};
  float level_ = 0;
  std::vector<float> peaks_;
  std::uint64_t packets_ = 0;
  std::uint16_t pre_skip_ = 312;
};

/// 0 running, 1 finish asked, 2 cancel asked.
using RecordingState = std::atomic<std::uint8_t>;

/// What a source ends with: the note, a failure text, or cancelled (monostate).
using SourceOutcome = std::variant<std::monostate, FinishedNote, std::string>;

/// A level post; false when the application has closed the stream.
using LevelFn = std::function<bool(float)>;

/// Time for the tone source: a monotonic millisecond clock and the pause between passes.
struct Pace {
  std::function<std::int64_t()> now_ms;
  std::function<void()> nap;
  static Pace real();
};

SourceOutcome record_tone(double frequency, const RecordingState& state, const LevelFn& level, const Pace& pace);

/// The frequency of a "tone:" name, or none for a device name.
std::optional<double> tone_frequency(const std::optional<std::string>& microphone);

struct DecodedNote {
  Bytes wav;
  std::uint32_t duration_ms = 0;
  Bytes waveform;
};
base::Result<DecodedNote> decode_voice_note(std::span<const std::uint8_t> file);

}  // namespace tovrin::native::voice
