// The microphone probe: every other microphone opened at once on one worker thread, measured
// until stopped (or until its longest run), read by the application between times.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/channel.h"
#include "base/named_thread.h"
#include "native/src/audio/devices.h"
#include "native/src/audio/lookup.h"
#include "native/src/call_bodies.h"
#include "native/src/capture/standard_filter.h"
#include "native/src/native_log.h"
#include "native/src/voice/sample_ring.h"
#include "native/src/voice/voice_note.h"

namespace tovrin::native::calls {
namespace {

constexpr std::string_view kLogMicProbe = "tovrin_app_native::mic_probe";
// A probe nobody stops still ends: the health watch reads after 3 s, the setup check within a
// minute or two.
constexpr auto kMaxRun = std::chrono::seconds(180);
// Covers connecting to the sound server and opening every chosen microphone, since the worker
// replies only after both.
constexpr auto kStartLimit = std::chrono::seconds(5);

// The worker replaces the list on each pass, while mic_probe_read copies it and resets its peaks;
// both hold the mutex.
struct Readings {
  std::mutex mutex;
  std::vector<ProbeReading> list;
};

// The stop flag and the readings are shared with the worker, so one that outlasts the wait in
// stop_run still has valid memory to use.
struct Run {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Readings> readings;
  base::NamedThread worker;
};

// Held for the whole of mic_probe_start, so that concurrent starts run one after the other. It is
// taken before slot_lock, never while holding it.
std::mutex& start_lock() {
  static std::mutex m;
  return m;
}
// Held only to swap or read the slot, not while waiting for a worker, so a slow stop does not
// block mic_probe_read.
std::mutex& slot_lock() {
  static std::mutex m;
  return m;
}
std::unique_ptr<Run>& slot() {
  static std::unique_ptr<Run> r;
  return r;
}

// The stream's callbacks own what they write into (ring, error flag), so nothing they touch can
// go before the stream is closed, whatever order the members end in.
struct Probe {
  std::string id;
  std::shared_ptr<voice::SampleRing> ring = std::make_shared<voice::SampleRing>(96000);
  std::shared_ptr<std::atomic<bool>> error = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<os::audio::Stream> stream;
  std::unique_ptr<voice::LinearResampler> resampler;
  // Samples too few for a whole frame stay here for the next pass.
  std::vector<float> resampled;
  std::unique_ptr<StandardFilter> voice = std::make_unique<StandardFilter>();
  // The loudest sample since the worker last published; the two durations below it run on for the
  // whole probe.
  float peak = 0;
  std::uint32_t voice_ms = 0;
  std::uint32_t sound_ms = 0;
  bool only_zeros = true;
  bool failed = false;
};

// Expects a run already taken out of the slot, or null. The flag is seen between passes, so a
// worker still opening devices reacts only once that is done; after 2 s the wait is given up with
// a warning.
void stop_run(std::unique_ptr<Run> run) {
  if (!run) {
    return;
  }
  run->stop->store(true);
  if (!audio::wait_thread_with_deadline(run->worker, std::chrono::seconds(2))) {
    log(LogLevel::Warn, kLogMicProbe, "mic probe stop timed out");
  }
}

void worker(std::vector<std::string> exclude, bool allow_bluetooth, std::optional<std::vector<EndpointState>> endpoints,
            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Readings> readings,
            base::OneShotSender<std::vector<ProbeMic>> reply) {
  std::vector<ProbeMic> mics;
  std::vector<Probe> probes;
  auto pulse = os::audio::Pulse::connect();
  if (pulse) {
    auto& server = *pulse.value();
    auto sources = server.sources();
    const std::set<std::string> skip(exclude.begin(), exclude.end());
    for (const auto& d : sources ? sources.value() : std::vector<os::audio::Device>{}) {
      if (d.monitor || d.id.empty() || skip.count(d.id)) {
        continue;
      }
      bool bluetooth = false;
      bool unsure = false;
      if (endpoints) {
        for (const auto& e : *endpoints) {
          if (e.id == d.id) {
            bluetooth = e.bluetooth;
          }
        }
      } else {
        // Without the endpoint list the bus decides, and a device on an unknown bus counts as
        // possibly Bluetooth: it is left out unless allow_bluetooth is set.
        bluetooth = d.bus == os::audio::Bus::Bluetooth;
        unsure = d.bus == os::audio::Bus::Unknown;
      }
      if (!allow_bluetooth && (bluetooth || unsure)) {
        continue;
      }
      mics.push_back(ProbeMic{d.id, d.name, bluetooth});
      Probe p;
      p.id = d.id;
      // A device that reports no channels is taken as mono, which also keeps the division below
      // from being by zero. The callback mixes down by averaging: stereo samples 0.2 and 0.4
      // become 0.3.
      const std::uint8_t channels = d.channels == 0 ? 1 : d.channels;
      const float mean = 1.0f / static_cast<float>(channels);
      // The callbacks capture these shared pointers and not p itself, because p is moved into the
      // vector at the end of the pass.
      auto ring = p.ring;
      auto err = p.error;
      const std::uint32_t rate = d.rate == 0 ? 48000 : d.rate;
      auto s = server.record(
          d.id, rate, channels,
          [ring, channels, mean](const float* x, std::size_t frames) {
            for (std::size_t f = 0; f < frames; ++f) {
              float sum = 0;
              for (std::size_t c = 0; c < channels; ++c) {
                sum += x[f * channels + c];
              }
              ring->push(sum * mean);
            }
          },
          // A microphone that goes is a failure to report, not a stream to move elsewhere.
          [err] { err->store(true); }, os::audio::Follow::Chosen);
      if (s) {
        p.stream = std::move(s.value());
      } else {
        // A microphone that does not open stays in the list, so its reading can report the
        // failure.
        p.failed = true;
      }
      p.resampler = std::make_unique<voice::LinearResampler>(rate);
      p.resampled.reserve(3840);
      probes.push_back(std::move(p));
    }
  }
  // Sent before measuring begins, as mic_probe_start is waiting for it. Without a connection the
  // list is empty and the loop below just idles until stopped.
  reply.send(mics);

  std::vector<float> take(4800);
  const auto started = std::chrono::steady_clock::now();
  while (!stop->load() && std::chrono::steady_clock::now() - started < kMaxRun) {
    bool any = false;
    for (auto& p : probes) {
      // The error callback only sets a flag; the stream is closed here, on the worker. From then
      // on the probe takes no more samples but is still published as failed.
      if (p.error->load() && p.stream) {
        p.failed = true;
        p.stream.reset();
      }
      const std::size_t n = p.stream ? p.ring->take(take.data(), take.size()) : 0;
      if (n == 0) {
        continue;
      }
      any = true;
      // Stops at the first sample that is not exactly zero, and only_zeros then stays false for
      // the rest of the run.
      for (std::size_t i = 0; i < n && p.only_zeros; ++i) {
        p.only_zeros = take[i] == 0.0f;
      }
      p.resampler->process(std::span(take.data(), n), p.resampled);
      std::size_t used = 0;
      // Each whole frame counts as 10 ms in the durations below.
      for (; p.resampled.size() - used >= kFrameSize; used += kFrameSize) {
        const float* frame = p.resampled.data() + used;
        float peak = 0;
        auto& in = p.voice->input();
        for (std::size_t i = 0; i < kFrameSize; ++i) {
          peak = std::max(peak, std::fabs(frame[i]));
          // The filter is fed samples on the 16-bit scale, so 0.5 becomes 16384, while the peak is
          // taken from the unscaled value.
          in[i] = frame[i] * 32768.0f;
        }
        p.peak = std::max(p.peak, peak);
        if (peak > 0.0001f) {
          p.sound_ms += 10;
        }
        // A frame counts as voice when the filter returns at least 0.6. This is independent of the
        // loudness test above.
        if (p.voice->process(in.data(), p.voice->output().data()) >= 0.6f) {
          p.voice_ms += 10;
        }
      }
      p.resampled.erase(p.resampled.begin(), p.resampled.begin() + static_cast<std::ptrdiff_t>(used));
    }
    {
      std::lock_guard lock(readings->mutex);
      std::vector<ProbeReading> fresh;
      for (auto& p : probes) {
        ProbeReading r;
        r.id = p.id;
        // The floor of 1e-6 keeps silence from reaching log10(0) and gives -120 dB; a peak of 0.1
        // gives -20 dB.
        r.peak_db = 20.0f * std::log10(std::max(p.peak, 1e-6f));
        p.peak = 0;
        // Passes come far more often than reads, so an unread louder peak is carried over: an old
        // -20 dB beats a new -35 dB.
        for (const auto& old : readings->list) {
          if (old.id == p.id) {
            r.peak_db = std::max(r.peak_db, old.peak_db);
          }
        }
        r.voice_ms = p.voice_ms;
        r.sound_ms = p.sound_ms;
        r.only_zeros = p.only_zeros;
        r.failed = p.failed;
        fresh.push_back(std::move(r));
      }
      readings->list = std::move(fresh);
    }
    // Sleeps only when no microphone had samples, so a backlog is drained without pause.
    if (!any) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  probes.clear();  // streams go before the connection
}

}  // namespace

Result<std::vector<ProbeMic>> mic_probe_start(std::vector<std::string> exclude, bool allow_bluetooth) {
  std::lock_guard start(start_lock());
  {
    std::unique_ptr<Run> old;
    {
      std::lock_guard lock(slot_lock());
      old = std::move(slot());
    }
    // The old run is stopped before the new one opens its devices, and outside slot_lock because
    // this may take 2 s.
    stop_run(std::move(old));
  }
  std::optional<std::vector<EndpointState>> endpoints;
  // A failed lookup does not end the start: endpoints stays empty and the worker judges Bluetooth
  // by the device's bus.
  auto list = audio::run_device_lookup<std::vector<EndpointState>>(audio::endpoint_lookups(), audio::kLookupTimeout,
                                                                   audio::read_capture_endpoints);
  if (list) {
    endpoints = std::move(list.value());
  } else {
    log(LogLevel::Warn, kLogMicProbe,
        "mic probe: the endpoint list could not be read; the Bluetooth guard rests on the sound server's device "
        "data error=" +
            list.error().message);
  }
  auto run = std::make_unique<Run>();
  run->stop = std::make_shared<std::atomic<bool>>(false);
  run->readings = std::make_shared<Readings>();
  auto [tx, rx] = base::oneshot<std::vector<ProbeMic>>();
  try {
    run->worker = base::NamedThread(
        "tovrin-mic-probe", [exclude = std::move(exclude), allow_bluetooth, endpoints = std::move(endpoints),
                             stop = run->stop, readings = run->readings, tx = std::move(tx)]() mutable {
          worker(std::move(exclude), allow_bluetooth, std::move(endpoints), stop, readings, std::move(tx));
        });
  } catch (const std::system_error& e) {
    return base::make_error("mic_probe", e.what());
  }
  // Opening devices on a stuck server must not hold the caller for ever.
  auto got = rx.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  if (got.status == base::RecvStatus::Timeout) {
    stop_run(std::move(run));
    return base::make_error("mic_probe", "the microphones did not open within 5 s");
  }
  // A reply channel that closes without an item is treated as no microphones, and the run is still
  // stored.
  std::vector<ProbeMic> mics = got.item ? std::move(*got.item) : std::vector<ProbeMic>{};
  std::unique_ptr<Run> replaced;
  {
    std::lock_guard lock(slot_lock());
    replaced = std::move(slot());
    slot() = std::move(run);
  }
  stop_run(std::move(replaced));
  return mics;
}

// Returns each peak since the previous read, then resets it to -120 dB, the same floor the worker
// uses. The durations are totals and are not reset. A run that ended by itself stays in the slot,
// so its last readings can still be fetched; without a run the list is empty.
std::vector<ProbeReading> mic_probe_read() {
  std::lock_guard lock(slot_lock());
  if (!slot()) {
    return {};
  }
  std::lock_guard readings(slot()->readings->mutex);
  auto copy = slot()->readings->list;
  for (auto& r : slot()->readings->list) {
    r.peak_db = -120.0f;
  }
  return copy;
}

// Empties the slot first, so reads return nothing while the worker is still winding down. Without
// a run it does nothing.
void mic_probe_stop() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(slot_lock());
    run = std::move(slot());
  }
  stop_run(std::move(run));
}

}  // namespace tovrin::native::calls
