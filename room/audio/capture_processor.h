#pragma once

#include <atomic>
#include <cstdint>

#include "room/audio/native_hooks.h"
#include "room/audio/sample_ring.h"

struct SpeexPreprocessState_;
struct SpeexEchoState_;

namespace tovrin::room::audio {

/// What the voice room asks of the microphone path. The native chain, when its hooks were
/// handed in, always runs; the engine's own stages run as these switches say (the caller turns
/// noise suppression and gain control off while the native chain is active).
struct CaptureOptions {
  bool echoCancellation = true;
  bool noiseSuppression = true;
  bool autoGainControl = true;
};

/// The microphone path for one 480-sample frame: echo cancellation against what was played,
/// the native capture hook, or the engine's own noise suppression and gain control. Every
/// method except `setOptions` and the counters runs on the one audio thread; nothing there
/// allocates or locks.
class CaptureProcessor {
 public:
  explicit CaptureProcessor(const NativeAudioHooks& hooks);
  ~CaptureProcessor();
  CaptureProcessor(const CaptureProcessor&) = delete;
  CaptureProcessor& operator=(const CaptureProcessor&) = delete;

  /// Any thread; takes effect at the next frame.
  void setOptions(const CaptureOptions& options);

  /// Audio thread: processes one frame in place.
  void process(std::int16_t* frame);
  /// Audio thread: samples as they went to the speakers, the echo canceller's reference.
  void played(const std::int16_t* samples, std::size_t count);
  void played(const std::int16_t* frame) { played(frame, kFrameSamples); }

  bool nativeChain() const { return hooks_.hasCapture(); }
  std::uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kReferenceFrames = 8;
  void applyOptions();

  NativeAudioHooks hooks_;
  bool hookStarted_ = false;
  SpeexPreprocessState_* preprocess_ = nullptr;
  SpeexEchoState_* echo_ = nullptr;
  std::atomic<bool> wantEcho_{true};
  std::atomic<bool> wantDenoise_{true};
  std::atomic<bool> wantAgc_{true};
  std::atomic<std::uint32_t> generation_{1};
  std::uint32_t appliedGeneration_ = 0;
  bool echo_on_ = false;
  bool preprocess_on_ = false;
  // What was played, waiting for the microphone frame it echoes into. Both sides run on the
  // audio thread, but playback and capture devices need not keep step.
  SampleRing<std::int16_t> reference_{kReferenceFrames * kFrameSamples};
  float scratch_[kFrameSamples] = {};
  std::int16_t played_[kFrameSamples] = {};
  std::int16_t echoOut_[kFrameSamples] = {};
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace tovrin::room::audio
