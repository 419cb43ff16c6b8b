/*
 * Keeps a heavy noise suppressor on a detached worker thread and lets the audio thread trade
 * frames with it without waiting. The worker builds the model, publishes a link in the ready slot
 * and then cleans whatever arrives in one ring into the other. The audio thread calls manage to
 * take or give back the link, then hand_over for each frame while attached. A link given back goes
 * to the detached slot, from which bridge threads move it to the ready slot again. Stop, reset and
 * failure travel as atomic flags in the shared block, with a semaphore to wake the worker.
 */
#include "native/src/capture/strong_filter.h"

#include <sys/resource.h>
#include <unistd.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/named_thread.h"
#include "native/src/native_log.h"

namespace tovrin::native {
namespace {

class WebrtcStrongModel : public StrongModel {
 public:
  // Takes ownership of apm; the destructor deletes it.
  explicit WebrtcStrongModel(webrtc::AudioProcessing* apm) : apm_(apm) {}
  ~WebrtcStrongModel() override { delete apm_; }
  int sample_rate() const override { return 48000; }
  int channels() const override { return 1; }
  int hop_size() const override { return static_cast<int>(kFrameSize); }
  int frame_length() const override { return static_cast<int>(kFrameSize); }
  int lookahead() const override { return 1; }
  bool process(const float* in, float* out) override {
    std::memcpy(buffer_.data(), in, sizeof(float) * kFrameSize);
    const float* src[] = {buffer_.data()};
    float* dst[] = {out};
    return apm_->ProcessStream(src, kFrameSize, 48000, webrtc::AudioProcessing::kMono, 48000,
                               webrtc::AudioProcessing::kMono, dst) == webrtc::AudioProcessing::kNoError;
  }

 private:
  webrtc::AudioProcessing* apm_;
  std::array<float, kFrameSize> buffer_{};
};

constexpr std::uint32_t kIndexMask = 15;

// Frames waiting between the two indices. The unsigned subtraction and the mask keep it right
// across the wrap: write 2 and read 14 give (2 - 14) & 15 = 4.
std::uint32_t distance(std::uint32_t write, std::uint32_t read) {
  return (write - read) & kIndexMask;
}

std::uint64_t steady_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Wait for the event for at most `ms`; extra posts collapse into one wake.
void wait_event(sem_t* event, int ms) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // The nanoseconds must stay below one second or the wait is refused as invalid. For example 0.7
  // s plus 500 ms carries into one more second and 0.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // The deadline is absolute, so retrying after a signal does not lengthen the wait.
  while (::sem_clockwait(event, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
  }
  while (::sem_trywait(event) == 0) {
  }
}

}  // namespace

base::Result<std::unique_ptr<StrongModel>> make_default_strong_model() {
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create();
  if (!apm) {
    return base::make_error("model", "the noise suppressor could not be created");
  }
  // From here the wrapper owns apm, so the error return below frees it too.
  auto model = std::make_unique<WebrtcStrongModel>(apm);
  if (apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh) != webrtc::AudioProcessing::kNoError) {
    return base::make_error("model", "the noise suppressor could not be configured");
  }
  return std::unique_ptr<StrongModel>(std::move(model));
}

bool FrameRing::push(const float* frame) {
  std::uint32_t w = write_.load(std::memory_order_relaxed);
  // The cached read index can only lag behind the real one, so it may claim the ring is full when
  // it is not, but not the reverse. The shared index is therefore loaded just when the cache says
  // full.
  if (distance(w, producer_cached_read_) >= kSlots) {
    producer_cached_read_ = read_.load(std::memory_order_acquire);
    if (distance(w, producer_cached_read_) >= kSlots) {
      return false;
    }
  }
  std::memcpy(slots_[w % kSlots].data(), frame, sizeof(float) * kFrameSize);
  // Release order publishes the samples together with the index: a consumer that sees the new
  // index also sees the copied frame.
  write_.store((w + 1) & kIndexMask, std::memory_order_release);
  return true;
}

std::uint32_t FrameRing::readable() {
  consumer_cached_write_ = write_.load(std::memory_order_acquire);
  return distance(consumer_cached_write_, read_.load(std::memory_order_relaxed));
}

bool FrameRing::pop(float* out) {
  std::uint32_t r = read_.load(std::memory_order_relaxed);
  if (r == consumer_cached_write_) {
    consumer_cached_write_ = write_.load(std::memory_order_acquire);
    if (r == consumer_cached_write_) {
      return false;
    }
  }
  // A null out drops the frame without copying it, which is how discard_all and hand_over skip old
  // frames.
  if (out) {
    std::memcpy(out, slots_[r % kSlots].data(), sizeof(float) * kFrameSize);
  }
  // The slot is given back after the copy; advancing earlier would let the producer overwrite
  // samples still being read.
  read_.store((r + 1) & kIndexMask, std::memory_order_release);
  return true;
}

void FrameRing::discard_all() {
  while (pop(nullptr)) {
  }
}

void release_link(StrongLink* link) {
  if (!link) {
    return;
  }
  // The stop flag is set before the post, so the woken worker finds it at once instead of sleeping
  // out its wait. Deleting the link leaves the shared block alive for as long as the worker holds
  // its own reference.
  link->shared->stop.store(true);
  link->shared->signal();
  link->shared->to_worker.producer_connected.store(false);
  link->shared->from_worker.consumer_connected.store(false);
  delete link;
}

StrongControl::StrongControl(const std::atomic<bool>& denoise, const std::atomic<bool>& strong)
    : denoise_(denoise), strong_(strong) {}

StrongControl::~StrongControl() {
  // Only test instances end; the process-wide one lives as long as the process.
  closing_.store(true);
  release_link(ready_slot.exchange(nullptr));
  release_link(detached_slot.exchange(nullptr));
  // Workers use this object's members, so their exit is awaited for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && workers_alive_.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool StrongControl::chosen() const {
  return denoise_.load(std::memory_order_relaxed) && strong_.load(std::memory_order_relaxed);
}

std::uint64_t StrongControl::now_us() const {
  auto fn = clock.load(std::memory_order_relaxed);
  return fn ? fn() : steady_micros();
}

void StrongControl::ensure_base() {
  if (!base_exists_.load(std::memory_order_acquire)) {
    base_us_.store(now_us(), std::memory_order_relaxed);
    // Stored after the base time with release order, so a reader that sees the flag also sees the
    // time.
    base_exists_.store(true, std::memory_order_release);
  }
}

void StrongControl::start() {
  // One start per control: the flag stays set even when the start fails, so later calls return at
  // once.
  if (worker_started.exchange(true)) {
    return;
  }
  ensure_base();
  state.store(static_cast<std::uint8_t>(StrongState::Loading));
  try {
    // Counted before the thread exists, so the destructor cannot miss a worker that has not run
    // yet. The outer catch takes the count back when no thread was made.
    workers_alive_.fetch_add(1);
    // Never joined: the control outlives every chain that feeds it.
    base::spawn_detached("tovrin-strong", [this] {
      try {
        worker();
      } catch (const std::exception& e) {
        log(LogLevel::Error, kLogStrongWorker, std::string("capture chain: the Strong worker failed: ") + e.what());
        state.store(static_cast<std::uint8_t>(StrongState::Unavailable));
      }
      workers_alive_.fetch_sub(1);
    });
  } catch (const std::exception& e) {
    workers_alive_.fetch_sub(1);
    state.store(static_cast<std::uint8_t>(StrongState::Unavailable));
    log(LogLevel::Warn, kLogStrongFfi, std::string("capture chain: no thread for the Strong filter: ") + e.what());
  }
}

void StrongControl::rearm() {
  // Brings a link the audio thread gave back into the ready slot, where manage can pick it up
  // again. If another link already waits there, this one is released here, on a bridge thread,
  // where freeing memory is allowed.
  StrongLink* link = detached_slot.exchange(nullptr);
  if (!link) {
    return;
  }
  StrongLink* empty = nullptr;
  if (!ready_slot.compare_exchange_strong(empty, link)) {
    release_link(link);
  }
}

std::uint8_t StrongControl::read_state() {
  rearm();
  ensure_base();
  std::uint8_t s = state.load();
  if (s == static_cast<std::uint8_t>(StrongState::Running) || s == static_cast<std::uint8_t>(StrongState::FellBehind)) {
    std::uint64_t last = last_hook_micros.load(std::memory_order_relaxed);
    std::uint64_t now = now_us() - base_us_.load(std::memory_order_relaxed);
    // With no frame noted for a second the chain is not running, so Ready is reported while the
    // stored state stays as it is. With the last frame at 4,000,000 µs, Running is still reported
    // at 4,999,999 and Ready from 5,000,000. The now < last test covers a frame noted between the
    // two reads, where the unsigned difference would be huge.
    if (last == 0 || now < last || now - last >= 1000000) {
      return static_cast<std::uint8_t>(StrongState::Ready);
    }
  }
  return s;
}

void StrongControl::request_reset() {
  // After a failure the fell-behind mark stays set, which keeps manage from attaching.
  if (state.load() != static_cast<std::uint8_t>(StrongState::Unavailable)) {
    fell_behind.store(false, std::memory_order_relaxed);
  }
  std::uint8_t expected = static_cast<std::uint8_t>(StrongState::FellBehind);
  state.compare_exchange_strong(expected, static_cast<std::uint8_t>(StrongState::Ready));
  // The reset itself happens on the audio thread: manage compares this number with the last one it
  // applied.
  reset_generation.fetch_add(1);
  rearm();
}

void StrongControl::note_frame() {
  if (base_exists_.load(std::memory_order_acquire)) {
    std::uint64_t since = now_us() - base_us_.load(std::memory_order_relaxed);
    // Zero means that no frame has been seen yet, so a first frame at the base time is noted as 1.
    last_hook_micros.store(since == 0 ? 1 : since, std::memory_order_relaxed);
  }
}

void StrongControl::detach(StrongLink*& attached) {
  if (!attached) {
    return;
  }
  StrongLink* link = attached;
  attached = nullptr;
  // Failure is tested first because a failed worker has left its loop; calling it merely behind
  // would let request_reset turn the state back to Ready.
  if (link->shared->failed.load()) {
    fell_behind.store(true, std::memory_order_relaxed);
    state.store(static_cast<std::uint8_t>(StrongState::Unavailable));
  } else if (link->misses > 20) {
    fell_behind.store(true, std::memory_order_relaxed);
    state.store(static_cast<std::uint8_t>(StrongState::FellBehind));
  } else {
    state.store(static_cast<std::uint8_t>(StrongState::Ready));
  }
  // Only one link exists per worker, so the slot is empty; never free on the audio thread.
  StrongLink* previous = detached_slot.exchange(link);
  if (previous) {
    StrongLink* empty = nullptr;
    if (!ready_slot.compare_exchange_strong(empty, previous)) {
      previous->shared->stop.store(true);
      previous->shared->signal();
    }
  }
}

void StrongControl::manage(StrongLink*& attached, void (*clear_ring)(void*), void* context) {
  note_frame();
  if (chosen()) {
    // Once marked as fallen behind, the chain attaches no link until request_reset clears the
    // mark; otherwise a slow worker would be dropped and taken up again over and over.
    if (!attached && !fell_behind.load(std::memory_order_relaxed)) {
      if (StrongLink* link = ready_slot.exchange(nullptr)) {
        link->since_attach = 0;
        link->window = 0;
        link->misses = 0;
        link->last_call.reset();
        // Output left from an earlier attachment belongs to old audio, so it is dropped before the
        // link is used.
        link->shared->from_worker.discard_all();
        clear_ring(context);
        attached = link;
        state.store(static_cast<std::uint8_t>(StrongState::Running));
      }
    } else if (attached && (fell_behind.load(std::memory_order_relaxed) || attached->misses > 20 ||
                            attached->shared->failed.load())) {
      detach(attached);
    }
  } else if (attached) {
    detach(attached);
  }
  std::uint32_t generation = reset_generation.load();
  // The applied number moves on just while a link is attached, so a reset requested with none
  // attached is carried out right after the next attach.
  if (attached && generation != applied_reset_generation.load(std::memory_order_relaxed)) {
    attached->since_attach = 0;
    attached->window = 0;
    attached->misses = 0;
    attached->last_call.reset();
    attached->shared->from_worker.discard_all();
    // The worker may still deliver frames from before the reset. While drain is set, hand_over
    // throws its output away, until the worker has cleared the reset flag.
    attached->drain = true;
    attached->shared->reset.store(true);
    attached->shared->signal();
    clear_ring(context);
    applied_reset_generation.store(generation, std::memory_order_relaxed);
  }
}

bool StrongControl::hand_over(StrongLink& link, const float* frame, float* out) {
  StrongShared& shared = *link.shared;
  if (link.drain) {
    shared.from_worker.discard_all();
    if (!shared.reset.load()) {
      link.drain = false;
    }
  }
  // Only the newest output is ever used, so the delay never grows.
  while (shared.from_worker.readable() > 1) {
    shared.from_worker.pop(nullptr);
  }
  // Output is taken before the new frame is handed in, so what comes out belongs to an earlier
  // frame. build_model adds one frame to the latency for this.
  bool took = !link.drain && shared.from_worker.pop(out);
  // With eight frames already waiting the push fails and this frame is lost to the worker; the
  // audio thread does not wait for room.
  shared.to_worker.push(frame);
  shared.signal();

  std::uint64_t now = now_us();
  std::uint64_t interval = link.last_call ? now - *link.last_call : 0;
  // Calls less than 7 ms apart come in a burst, which gives the worker too little time, so a
  // missing frame is not held against it. Frames normally come 10 ms apart.
  bool spaced = link.last_call.has_value() && interval >= 7000;
  link.last_call = now;
  // The first 50 frames after an attach or reset, about half a second, are not judged while the
  // worker gets going.
  if (link.since_attach < 50) {
    ++link.since_attach;
  } else {
    ++link.window;
    if (!took && spaced) {
      ++link.misses;
    }
    // Misses are counted over 1000 judged frames, about 10 s. Up to 20 are forgiven and the count
    // starts afresh; the 21st makes manage detach on its next call.
    if (link.window >= 1000 && link.misses <= 20) {
      link.window = 0;
      link.misses = 0;
    }
  }
  return took;
}

base::Result<std::unique_ptr<StrongModel>> StrongControl::build_model(std::uint64_t* latency_frames) {
  auto built = model_factory ? model_factory() : make_default_strong_model();
  if (!built.ok()) {
    return base::make_error("model", "the DeepFilterNet3 model did not load: " + built.error().message);
  }
  std::unique_ptr<StrongModel> model = std::move(built).value();
  // The rings carry mono frames of 480 samples at 48 kHz with no conversion, so a model of any
  // other shape is refused.
  if (model->sample_rate() != 48000) {
    return base::make_error("model", std::to_string(model->sample_rate()) + " Hz, want 48 kHz");
  }
  if (model->channels() != 1) {
    return base::make_error("model", std::to_string(model->channels()) + " channels, want 1");
  }
  if (model->hop_size() != static_cast<int>(kFrameSize)) {
    return base::make_error("model", "hop " + std::to_string(model->hop_size()) + " is not 10 ms");
  }
  if (latency_frames) {
    // Model delay in samples, rounded up to whole frames, plus one for the hand-over. The built-in
    // model gives 480 + 480 × (1 - 1) = 480, so 1 frame + 1 = 2. A frame length of 960 with a
    // look-ahead of 2 gives 1440, so 3 + 1 = 4.
    std::int64_t delay =
        model->frame_length() + static_cast<std::int64_t>(model->hop_size()) * (model->lookahead() - 1);
    std::int64_t hops = delay <= 0 ? 0 : (delay + static_cast<std::int64_t>(kFrameSize) - 1) / kFrameSize;
    *latency_frames = static_cast<std::uint64_t>(hops) + 1;
  }
  return model;
}

void StrongControl::worker() {
  std::uint64_t latency = 1;
  auto built = build_model(&latency);
  // Logged before the state changes, so whoever sees the state also finds the reason logged.
  if (!built.ok()) {
    log(LogLevel::Warn, kLogStrongFfi, "capture chain: the Strong filter could not start: " + built.error().message);
    state.store(static_cast<std::uint8_t>(StrongState::Unavailable));
    return;
  }
  std::unique_ptr<StrongModel> model = std::move(built).value();
  auto shared = std::make_shared<StrongShared>();
  if (::sem_init(&shared->event, 0, 0) != 0) {
    log(LogLevel::Warn, kLogStrongFfi,
        "capture chain: the Strong filter could not start: no event for the Strong worker");
    state.store(static_cast<std::uint8_t>(StrongState::Unavailable));
    return;
  }
  // Tells the destructor of the shared block that there is a semaphore to destroy.
  shared->event_ready = true;
  // The highest normal priority: a nice value below the default. A refusal is fine.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -2);

  auto* link = new StrongLink;
  link->shared = shared;
  link->latency_frames = latency;
  // From here the link belongs to the slot and may be taken or freed at any moment, so the worker
  // goes on with its own reference to the shared block.
  release_link(ready_slot.exchange(link));
  std::uint8_t loading = static_cast<std::uint8_t>(StrongState::Loading);
  // The audio thread may already have attached the link and stored Running, so Ready replaces
  // nothing but Loading.
  state.compare_exchange_strong(loading, static_cast<std::uint8_t>(StrongState::Ready));
  log(LogLevel::Info, kLogStrongFfi, "capture chain: the Strong filter is ready");

  std::array<float, kFrameSize> in{};
  std::array<float, kFrameSize> out{};
  int unchosen_waits = 0;
  for (;;) {
    // a. Waiting.
    if (shared->stop.load() || closing_.load()) {
      break;
    }
    // A pending reset must not wait: wait_event swallows extra posts, so the one that announced
    // the reset may already be used up.
    if (!(shared->reset.load() && chosen())) {
      wait_event(&shared->event, 1000);
    }
    if (shared->stop.load() || closing_.load()) {
      break;
    }
    if (!chosen()) {
      // After ten wake-ups in a row without being chosen, about ten seconds if nothing posts, the
      // model's memory is given back. Step b builds a new one when the filter is chosen again.
      if (++unchosen_waits >= 10 && model) {
        model.reset();
        log(LogLevel::Info, kLogStrongWorker, "capture chain: the Strong filter let go (not chosen)");
      }
      shared->to_worker.discard_all();
      continue;
    }
    unchosen_waits = 0;
    // b. A reset or a released model: start from a fresh one.
    if (shared->reset.exchange(false) || !model) {
      shared->to_worker.discard_all();
      auto fresh = build_model(nullptr);
      if (fresh.ok()) {
        model = std::move(fresh).value();
      } else if (!model) {
        log(LogLevel::Warn, kLogStrongWorker,
            "capture chain: the Strong filter could not be built again: " + fresh.error().message);
        // The audio thread sees this in manage, detaches and sets the state to Unavailable.
        shared->failed.store(true);
        break;
      }
    }
    // c. Processing.
    while (shared->to_worker.pop(in.data())) {
      // The frame just popped is dropped along with the reset; those still queued are discarded in
      // step b.
      if (shared->reset.load()) {
        break;
      }
      if (!model->process(in.data(), out.data())) {
        // Nothing is delivered for a frame the model refused, so hand_over may come up empty and
        // count a miss.
        continue;
      }
      for (float& v : out) {
        v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
      }
      shared->from_worker.push(out.data());
    }
  }
  shared->to_worker.consumer_connected.store(false);
  shared->from_worker.producer_connected.store(false);
  // Covers a link published after the destructor had already emptied the ready slot.
  if (closing_.load()) {
    release_link(ready_slot.exchange(nullptr));
  }
}

}  // namespace tovrin::native
