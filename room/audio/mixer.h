#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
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
/// own ring (fed on the room's thread) that doubles as a jitter buffer sized to the link: the
/// feeding side measures how much later than the fastest recent frame each frame arrives (its
/// delay over the sender's timeline) and takes the latest of the last 100 frames.
/// Playout of a talk spurt starts once its first frame has waited that long (plus a margin for
/// the audio thread's own timing), so a clean link plays after a few milliseconds and a jittery
/// one waits as long as its frames are late. A queue deeper than `kMaxSamples` is cut back. A
/// queue that runs dry is concealed: the last 10 ms go on, mirrored back and forth, for a frame
/// at full level and then fading out over 40 ms; once samples come again they play at the next
/// frame, fading in over the concealment, and what came for the time already concealed is
/// skipped as far as the queue stays at the delay, so a loss leaves no lasting delay behind.
/// After `kConcealLimitSamples` without samples the spurt is over. `render` runs on the one audio
/// thread and allocates nothing; `open`, `close` and `feed` belong to one feeding thread.
class Mixer {
 public:
  /// Microseconds on a steady clock; called from the feeding and the audio thread.
  using Clock = std::function<std::int64_t()>;

  static constexpr int kSlots = 32;
  static constexpr std::size_t kMaxSamples = 12 * kFrameSamples;
  /// Added to the measured lateness: the audio thread's wake-ups drift by about a millisecond.
  static constexpr std::int64_t kMarginUs = 2000;
  /// What a slot assumes before it has measured anything.
  static constexpr std::int64_t kFirstJitterUs = 10000;
  static constexpr std::int64_t kMaxJitterUs = 100000;
  /// A pause this long between frames ends a talk spurt: the next frame starts a new timeline.
  static constexpr std::int64_t kSpurtGapUs = 150000;
  /// Frames whose lateness the delay is taken from.
  static constexpr int kLatenessFrames = 100;
  /// Concealment: a frame at full level, then a fade to silence over 40 ms; a run this long
  /// without samples ends the spurt, as a pause in the talk would.
  static constexpr std::size_t kConcealFullSamples = kFrameSamples;
  static constexpr std::size_t kConcealFadeSamples = 4 * kFrameSamples;
  static constexpr std::size_t kConcealLimitSamples = 15 * kFrameSamples;
  /// Samples over which a voice that comes back fades in over its concealment.
  static constexpr std::size_t kRejoinSamples = kFrameSamples / 4;

  explicit Mixer(const NativeAudioHooks& hooks, Clock clock = {});

  /// Feeding thread. A free slot, or -1 when all are taken.
  int open();
  void close(int slot);
  /// Feeding thread: interleaved 16-bit samples at 48 kHz, mixed down to mono. False when the
  /// slot's ring is full (the samples are dropped and counted). A stand-in concealed for a lost
  /// frame when the packet after it came keeps the sender's timeline but says nothing of how
  /// late the link is.
  bool feed(int slot, const std::int16_t* samples, int channels, int samplesPerChannel, bool standIn = false);

  /// Any thread. Linear, 0..10.
  void setVolume(int slot, float volume);
  ReceiveLevels levels(int slot) const;
  /// Any thread: how long the slot's next talk spurt will wait before it plays.
  std::int64_t playoutDelayUs(int slot) const;

  /// Audio thread: the next 10 ms of the mix, after the native render hook when there is one.
  /// True when a voice played in it (also when it was only concealed).
  bool render(std::int16_t* out);
  /// Audio thread: a voice that is silent now would start (or come back from its concealment)
  /// if the next frame were mixed now.
  bool ready() const;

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
    std::atomic<std::int64_t> delayUs{kFirstJitterUs + kMarginUs};  // published by the feeding side
    std::atomic<std::int64_t> headArrivalUs{0};                     // when the frame at the head of an empty ring came
    // Feeding thread only.
    std::int64_t lastArrivalUs = -1;
    std::int64_t spurtStartUs = 0;
    std::int64_t spurtMediaUs = 0;  // sender's time fed so far in this spurt
    std::int64_t fastestUs = 0;     // least delay over the timeline in this and the last block
    std::int64_t blockFastestUs = 0;
    std::int64_t blockSamples = 0;
    std::array<std::int32_t, kLatenessFrames> lateness{};  // µs, a ring of the last frames'
    int latenessAt = 0;
    // Audio thread only.
    bool playing = false;
    bool concealing = false;
    bool rejoining = false;                 // the first frame after a concealment fades in over it
    std::size_t concealed = 0;              // samples concealed in this run
    std::int16_t last[kFrameSamples] = {};  // the last samples played that had come
  };
  // False for a stand-in that is not to be played.
  bool measure(Slot& slot, std::int64_t now, int samples, bool standIn);
  static bool startable(const Slot& slot, std::int64_t now, std::size_t queued);
  static float concealment(const Slot& slot, std::size_t at);
  bool renderSlot(Slot& slot, float* acc, std::int64_t now);

  NativeAudioHooks hooks_;
  Clock clock_;
  bool hookStarted_ = false;
  std::array<std::unique_ptr<Slot>, kSlots> slots_;
  std::unique_ptr<std::int16_t[]> mono_;  // feeding thread's scratch
  float acc_[kFrameSamples] = {};
  std::int16_t frame_[kFrameSamples] = {};
  std::atomic<std::uint64_t> frames_{0};
};

}  // namespace tovrin::room::audio
