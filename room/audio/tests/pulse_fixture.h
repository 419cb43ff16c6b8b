#pragma once
// Test tooling over the harness's private sound server: modules loaded for one test, a tone
// played into a sink, and a recorder of a sink's monitor.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/named_thread.h"

namespace tovrin::room::audio::testing {

/// Loads a module with pactl; unloads it when it goes out of scope (unless already unloaded).
/// Only on the harness's server (PULSE_SERVER set), never on a developer's own.
class PulseModule {
 public:
  explicit PulseModule(const std::string& args) {
    if (!std::getenv("PULSE_SERVER")) {
      return;
    }
    FILE* p = popen(("pactl load-module " + args + " 2>/dev/null").c_str(), "r");
    if (p) {
      if (std::fscanf(p, "%d", &index_) != 1) {
        index_ = -1;
      }
      pclose(p);
    }
  }
  ~PulseModule() { unload(); }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  bool ok() const { return index_ >= 0; }
  void unload() {
    if (index_ >= 0) {
      (void)std::system(("pactl unload-module " + std::to_string(index_)).c_str());
      index_ = -1;
    }
  }

 private:
  int index_ = -1;
};

/// Plays a 1 kHz sine of the given peak (0..1) into a sink until destroyed. `queuedMs` is how far
/// ahead of the sound server it writes: deep for a steady tone, so that a loaded machine stalling
/// the player leaves no gaps in it; short where the tone is switched on and off and timed.
class TonePlayer {
 public:
  static constexpr int kSteadyMs = 400;
  static constexpr int kPromptMs = 20;
  /// A sound of one's own in place of the sine: samples of peak about 1, one a call, from a source
  /// made afresh each time the peak goes up from 0, so that every onset starts alike.
  using Sound = std::function<std::function<double()>()>;

  TonePlayer(const std::string& sink, double peak, int queuedMs = kSteadyMs, Sound sound = {})
      : peak_(peak), sound_(std::move(sound)) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(96 * queuedMs),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
    int err = 0;
    pa_ = pa_simple_new(nullptr, "tone", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr, &attr, &err);
    if (pa_) {
      thread_ = base::NamedThread("test-tone", [this] { run(); });
    }
  }
  ~TonePlayer() {
    stop_.store(true);
    thread_.join_for();
    if (pa_) {
      pa_simple_free(pa_);
    }
  }
  bool ok() const { return pa_ != nullptr; }
  void setPeak(double peak) { peak_.store(peak); }
  /// Samples written so far; the onset of a gated tone is found from it.
  std::uint64_t position() const { return position_.load(); }

 private:
  void run() {
    std::int16_t buf[480];
    std::function<double()> source;
    double was = 0;
    while (!stop_.load()) {
      const double peak = peak_.load();
      if (sound_ && (!source || (peak > 0 && was == 0))) {
        source = sound_();
      }
      was = peak;
      for (auto& s : buf) {
        const double t = static_cast<double>(position_.fetch_add(1)) / 48000.0;
        const double v = source ? source() : std::sin(2 * std::numbers::pi * 1000.0 * t);
        s = static_cast<std::int16_t>(std::lround(std::clamp(peak * v, -1.0, 1.0) * 32767.0));
      }
      int err = 0;
      if (pa_simple_write(pa_, buf, sizeof(buf), &err) < 0) {
        return;
      }
    }
  }
  pa_simple* pa_ = nullptr;
  std::atomic<double> peak_;
  Sound sound_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> position_{0};
  base::NamedThread thread_;
};

/// Records a source (a sink's monitor) on its own thread; the test reads what came in since it
/// last cleared.
class Recorder {
 public:
  explicit Recorder(const std::string& source) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), 960};
    int err = 0;
    pa_ = pa_simple_new(nullptr, "recorder", PA_STREAM_RECORD, source.c_str(), "monitor", &spec, nullptr, &attr, &err);
    if (pa_) {
      thread_ = base::NamedThread("test-recorder", [this] { run(); });
    }
  }
  ~Recorder() {
    stop_.store(true);
    thread_.join_for();
    if (pa_) {
      pa_simple_free(pa_);
    }
  }
  bool ok() const { return pa_ != nullptr; }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    blockTimes_.clear();
  }
  /// When the first sample louder than `threshold` (0..1) arrived since `clear`: the arrival of
  /// its block, less the samples that followed it in the block.
  std::optional<std::chrono::steady_clock::time_point> onset(double threshold) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      if (std::abs(samples_[i]) > threshold * 32768.0) {
        const std::size_t after = 480 - i % 480;
        return blockTimes_[i / 480] - std::chrono::microseconds(after * 1'000'000 / 48000);
      }
    }
    return std::nullopt;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  /// The last `n` samples recorded since `clear` (fewer when less came).
  std::vector<std::int16_t> last(std::size_t n) const {
    std::lock_guard lock(mutex_);
    const std::size_t from = samples_.size() > n ? samples_.size() - n : 0;
    return {samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end()};
  }
  /// Level of what was recorded since `clear`, in dBFS RMS (a sine of peak 1 is -3 dB): the median
  /// over 1 ms windows, one period of the test tone each. A loaded machine leaves gaps and
  /// concealed frames in what plays; what most windows carry is the level of the sound itself.
  double rmsDb() const { return windowDb(48, 1, 2); }
  /// The loudest 10 ms of what was recorded since `clear`, in dBFS RMS: silence is silent in all.
  double loudestDb() const { return windowDb(480, 1, 1); }

 private:
  // The mean square of windows of `window` samples, at the quantile `num / den` from the quietest.
  double windowDb(std::size_t window, std::size_t num, std::size_t den) const {
    std::lock_guard lock(mutex_);
    std::vector<double> power;
    for (std::size_t at = 0; at + window <= samples_.size(); at += window) {
      double sum = 0;
      for (std::size_t i = at; i < at + window; ++i) {
        sum += static_cast<double>(samples_[i]) * samples_[i];
      }
      power.push_back(sum / static_cast<double>(window));
    }
    if (power.empty()) {
      return -200.0;
    }
    const std::size_t at = std::min(power.size() - 1, power.size() * num / den);
    std::nth_element(power.begin(), power.begin() + static_cast<std::ptrdiff_t>(at), power.end());
    const double rms = std::sqrt(power[at]) / 32768.0;
    return rms > 0 ? 20 * std::log10(rms) : -200.0;
  }
  void run() {
    std::int16_t buf[480];
    while (!stop_.load()) {
      int err = 0;
      if (pa_simple_read(pa_, buf, sizeof(buf), &err) < 0) {
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), buf, buf + 480);
      blockTimes_.push_back(now);
    }
  }
  pa_simple* pa_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  std::vector<std::chrono::steady_clock::time_point> blockTimes_;
  base::NamedThread thread_;
};

/// Keeps the calling thread's events turning for `ms` while real audio flows.
inline void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

/// Which level of a recording `steadyLevel` reads.
enum class Loudness { Sound, Loudest };

/// The level once it is steady: a change takes as long as the sound server's queues to show, and
/// that grows on a loaded machine, so measure windows of at least 250 ms of recorded sound (the
/// recorder gets its samples in bursts) until two agree, for at most about 10 s.
inline double steadyLevel(Recorder& rec, int settleMs = 300, Loudness how = Loudness::Sound) {
  pump(settleMs);
  const std::size_t want = 48 * 250;
  double last = 1e9;
  for (int i = 0; i < 20; ++i) {
    rec.clear();
    for (int waited = 0; rec.size() < want && waited < 2000; waited += 10) {
      pump(10);
    }
    const double now = how == Loudness::Sound ? rec.rmsDb() : rec.loudestDb();
    if (std::abs(now - last) < 0.5 || (now < -70.0 && last < -70.0)) {
      return now;
    }
    last = now;
  }
  return last;
}

/// The loudest 10 ms once steady: what a check of silence reads.
inline double steadyLoudest(Recorder& rec, int settleMs = 300) {
  return steadyLevel(rec, settleMs, Loudness::Loudest);
}

}  // namespace tovrin::room::audio::testing
