#pragma once

// The Strong noise filter: a heavier suppressor that runs on its own thread, "tovrin-strong",
// fed through two single-producer single-consumer rings. The audio thread never waits for it:
// a frame the worker has not delivered in time is replaced by the standard filter's frame of
// the same moment.

#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "native/src/capture/dsp_common.h"

namespace tovrin::native {

/// What the chain needs of the Strong filter's model runtime.
class StrongModel {
 public:
  virtual ~StrongModel() = default;
  virtual int sample_rate() const = 0;
  virtual int channels() const = 0;
  virtual int hop_size() const = 0;
  virtual int frame_length() const = 0;
  /// Look-ahead in hops.
  virtual int lookahead() const = 0;
  /// One hop of 480 samples (-1..1) in, 480 out; false on a model error.
  virtual bool process(const float* in, float* out) = 0;
};

using StrongModelFactory = std::function<base::Result<std::unique_ptr<StrongModel>>()>;

/// The built-in model: webrtc-audio-processing's noise suppressor at its strongest level.
base::Result<std::unique_ptr<StrongModel>> make_default_strong_model();

enum class StrongState : std::uint8_t { Off = 0, Loading = 1, Ready = 2, Running = 3, FellBehind = 4, Unavailable = 5 };

/// Eight frames, indices counting modulo 16 so that full and empty differ. Each side caches the
/// other side's index and re-reads it only when the cache says full or empty.
class FrameRing {
 public:
  static constexpr std::uint32_t kSlots = 8;

  // Producer side.
  bool push(const float* frame);
  // Consumer side.
  std::uint32_t readable();
  bool pop(float* out);
  void discard_all();

  std::atomic<bool> producer_connected{true};
  std::atomic<bool> consumer_connected{true};

 private:
  std::array<std::array<float, kFrameSize>, kSlots> slots_{};
  std::atomic<std::uint32_t> read_{0};
  std::atomic<std::uint32_t> write_{0};
  std::uint32_t producer_cached_read_ = 0;
  std::uint32_t consumer_cached_write_ = 0;
};

/// What the audio side and the worker share for the life of one link.
struct StrongShared {
  FrameRing to_worker;
  FrameRing from_worker;
  sem_t event{};  // auto-reset: the worker drains extra posts after each wake
  bool event_ready = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> reset{false};
  std::atomic<bool> failed{false};
  void signal() { ::sem_post(&event); }
  ~StrongShared() {
    if (event_ready) {
      ::sem_destroy(&event);
    }
  }
};

/// The audio side of one worker: created by the worker, then owned by exactly one of the ready
/// slot, the detached slot or a chain.
struct StrongLink {
  std::shared_ptr<StrongShared> shared;
  std::uint64_t latency_frames = 1;
  std::uint32_t since_attach = 0;
  std::uint32_t window = 0;
  std::uint32_t misses = 0;
  bool drain = false;
  std::optional<std::uint64_t> last_call;
};

/// Releases a link: tells the worker to stop and lets go of this side of the rings.
void release_link(StrongLink* link);

/// The process-wide part of the Strong filter (lives in CaptureHookState).
class StrongControl {
 public:
  StrongControl(const std::atomic<bool>& denoise, const std::atomic<bool>& strong);
  ~StrongControl();

  // Bridge threads.
  void start();
  void rearm();
  std::uint8_t read_state();
  void request_reset();

  // Audio thread.
  void note_frame();
  /// Attaches, detaches and resets the chain's link; `attached` is the chain's attachment and
  /// `clear_ring(context)` wipes the chain's hand-over slots. A plain function pointer: nothing
  /// on the audio thread may allocate.
  void manage(StrongLink*& attached, void (*clear_ring)(void*), void* context);
  void detach(StrongLink*& attached);
  /// One hand-over; true and `out` filled when the worker delivered a frame.
  bool hand_over(StrongLink& link, const float* frame, float* out);

  std::atomic<std::uint8_t> state{0};
  std::atomic<StrongLink*> ready_slot{nullptr};
  std::atomic<StrongLink*> detached_slot{nullptr};
  std::atomic<bool> worker_started{false};
  std::atomic<bool> fell_behind{false};
  std::atomic<std::uint32_t> reset_generation{0};
  std::atomic<std::uint32_t> applied_reset_generation{0};
  std::atomic<std::uint64_t> last_hook_micros{0};

  /// Tests replace the model and the clock; set before the first start.
  StrongModelFactory model_factory = &make_default_strong_model;
  std::atomic<std::uint64_t (*)()> clock{nullptr};

 private:
  bool chosen() const;
  std::uint64_t now_us() const;
  void ensure_base();
  void worker();
  base::Result<std::unique_ptr<StrongModel>> build_model(std::uint64_t* latency_frames);

  const std::atomic<bool>& denoise_;
  const std::atomic<bool>& strong_;
  std::atomic<bool> base_exists_{false};
  std::atomic<std::uint64_t> base_us_{0};
  std::atomic<bool> closing_{false};
  std::atomic<int> workers_alive_{0};
};

}  // namespace tovrin::native
