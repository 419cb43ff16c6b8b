#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "room/audio/native_hooks.h"
#include "room/audio/sample_ring.h"

namespace tovrin::room::audio {

/// What a receiver reports about one participant's voice, in the W3C "inbound-rtp" terms.
struct ReceiveLevels {
  double audioLevel = 0;            // 0..1, peak of the last played frame before the volume
  double totalAudioEnergy = 0;      // sum of audioLevel² × frame duration
  double totalSamplesDuration = 0;  // seconds played
  std::uint64_t underruns = 0;      // frames concealed because nothing had arrived
  std::uint64_t dropped = 0;        // samples thrown away: ring full or jitter buffer too deep
};

/// Mixes the participants' voices into 480-sample frames. Each participant has a slot with its
/// own ring (fed on the room's thread) that doubles as a small jitter buffer: playout starts
/// once `kTargetSamples` are queued, a queue deeper than `kMaxSamples` is cut back to the
/// target, and a queue that runs dry is concealed by fading the last frame out. `render` runs on the
/// one audio thread and allocates nothing; `open`, `close` and `feed` belong to one feeding
/// thread.
class Mixer {
 public:
  static constexpr int kSlots = 32;
  static constexpr std::size_t kTargetSamples = 2 * kFrameSamples;
  static constexpr std::size_t kMaxSamples = 12 * kFrameSamples;

  explicit Mixer(const NativeAudioHooks& hooks);

  /// Feeding thread. A free slot, or -1 when all are taken.
  int open();
  void close(int slot);
  /// Feeding thread: interleaved 16-bit samples at 48 kHz, mixed down to mono. False when the
  /// slot's ring is full (the samples are dropped and counted).
  bool feed(int slot, const std::int16_t* samples, int channels, int samplesPerChannel);

  /// Any thread. Linear, 0..10.
  void setVolume(int slot, float volume);
  ReceiveLevels levels(int slot) const;

  /// Audio thread: the next 10 ms of the mix, after the native render hook when there is one.
  void render(std::int16_t* out);

  bool renderHook() const { return hooks_.hasRender(); }
  std::uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  enum State : int { kFree = 0, kActive = 1, kClosing = 2 };
  struct Slot {
    std::atomic<int> state{kFree};
    SampleRing<std::int16_t> ring{kSampleRate / 2};
    std::atomic<float> volume{1.0f};
    std::atomic<double> level{0};
    std::atomic<double> energy{0};
    std::atomic<double> duration{0};
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> trimmed{0};
    // Audio thread only.
    bool playing = false;
    std::int16_t last[kFrameSamples] = {};
  };
  void renderSlot(Slot& slot, float* acc);

  NativeAudioHooks hooks_;
  bool hookStarted_ = false;
  std::array<std::unique_ptr<Slot>, kSlots> slots_;
  std::unique_ptr<std::int16_t[]> mono_;  // feeding thread's scratch
  float acc_[kFrameSamples] = {};
  std::int16_t frame_[kFrameSamples] = {};
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace tovrin::room::audio
