// Event-loop time of one health tick and of one setup-check step against the real native library
// and the sound server (virtual_mic and test_sink of the harness). Both run on the UI thread.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "app/platform/audio_health_native.h"
#include "app/platform/native_openers.h"
#include "app/setup/setup_check.h"
#include "app/voice/health_watch.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "health_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Sleeps in the loop until events come (a heartbeat bounds the wait), so the loop's own busy time
// is what the thread's processor time shows.
void spin(const std::function<bool()>& done) {
  QTimer heartbeat;
  heartbeat.start(50);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

QCoro::Task<void> mark(QCoro::Task<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}

void settle(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

QCoro::Task<void> bind(NativeOpeners& openers, bool& done) {
  QCoro::Task<bool> present = openers.nativePresent();
  const bool bound = co_await std::move(present);
  Q_UNUSED(bound);
  done = true;
}

// The library binds once per process.
NativeOpeners& openers() {
  application();
  static NativeOpeners* o = [] {
    auto* made = new NativeOpeners(Capabilities::current(), QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
    bool done = false;
    auto binding = bind(*made, done);
    spin([&] { return done; });
    return made;
  }();
  return *o;
}

// Counts the consent reads: the last read of a tick, after which the tick ends without waiting.
class CountingIo final : public HealthIo {
 public:
  explicit CountingIo(HealthIo& inner) : inner_(inner) {}
  int consents = 0;
  QCoro::Task<std::optional<EndpointHealth>> endpoint(QString id, bool capture) override {
    return inner_.endpoint(std::move(id), capture);
  }
  QCoro::Task<void> setVolume(QString id, double volume) override { return inner_.setVolume(std::move(id), volume); }
  QCoro::Task<void> setMute(QString id, bool muted) override { return inner_.setMute(std::move(id), muted); }
  std::optional<std::int64_t> duckingPreference() override { return inner_.duckingPreference(); }
  QCoro::Task<void> setDuckingPreference(std::optional<std::int64_t> p) override {
    return inner_.setDuckingPreference(p);
  }
  Consent consent() override {
    ++consents;
    return inner_.consent();
  }
  QCoro::Task<std::vector<ProbeLevel>> probeStart(bool bluetooth, QStringList exclude) override {
    return inner_.probeStart(bluetooth, std::move(exclude));
  }
  std::vector<ProbeLevel> probeRead() override { return inner_.probeRead(); }
  QCoro::Task<void> probeStop() override { return inner_.probeStop(); }
  QCoro::Task<std::vector<EndpointHealth>> captureEndpoints() override { return inner_.captureEndpoints(); }
  std::optional<CaptureHealthCounts> captureHealth() override { return inner_.captureHealth(); }
  EventStreamPtr<bool> ducks() override { return inner_.ducks(); }
  QCoro::Task<void> openPage(SystemPage page) override { return inner_.openPage(page); }

 private:
  HealthIo& inner_;
};

// Milliseconds the calling thread ran on a processor: the loop's busy time, without its waits.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void report(benchmark::State& state, const char* name, std::vector<double> ms) {
  if (ms.empty()) {
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters[std::string(name) + "_median_ms"] = ms[ms.size() / 2];
  state.counters[std::string(name) + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// One tick: the capture chain's counters and the consent (synchronous), the microphone and the
// speaker (asynchronous, answered on the loop), then the rules. Timed from the tick's start to
// its end, so the figure includes the library's worker time as well: an upper bound.
void BM_HealthTick(benchmark::State& state) {
  NativeHealthIo native(openers().lib(), true, QStringLiteral("/usr/bin/tovrin"),
                        [](const SystemCommand&) { return true; });
  auto io = std::make_shared<CountingIo>(native);
  base::FakeTime time;
  HealthWatchDeps d;
  d.io = io;
  d.microphoneId = [] { return std::optional<QString>(QStringLiteral("virtual_mic")); };
  d.speakerId = [] { return std::optional<QString>(QStringLiteral("test_sink")); };
  d.transmitting = [] { return true; };
  d.clock = &time;
  d.timers = &time;
  HealthWatch watch(d);
  watch.start();
  spin([&] { return io->consents >= 1; });
  std::vector<double> samples;
  std::vector<double> busy;
  for (auto _ : state) {
    const int before = io->consents;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCpuMs();
    time.advance(1000);
    spin([&] { return io->consents > before; });
    busy.push_back(threadCpuMs() - c0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  report(state, "wall", samples);
  report(state, "loop", busy);
  bool stopped = false;
  auto stopping = mark(watch.stop(), stopped);
  spin([&] { return stopped; });
}
BENCHMARK(BM_HealthTick)->UseManualTime()->Unit(benchmark::kMillisecond);

// The two synchronous reads of a tick alone: the capture chain's counters and the consent.
void BM_HealthTickSyncReads(benchmark::State& state) {
  NativeHealthIo io(openers().lib(), true, QStringLiteral("/usr/bin/tovrin"),
                    [](const SystemCommand&) { return true; });
  for (auto _ : state) {
    benchmark::DoNotOptimize(io.captureHealth());
    benchmark::DoNotOptimize(io.consent());
  }
}
BENCHMARK(BM_HealthTickSyncReads)->Unit(benchmark::kMicrosecond);

QCoro::Task<std::optional<QString>> virtualMic() {
  co_return QStringLiteral("virtual_mic");
}

// One listening step of the setup check: a synchronous probe read and the deadline checks.
void BM_SetupCheckStep(benchmark::State& state) {
  auto io = std::make_shared<NativeHealthIo>(openers().lib(), false, QStringLiteral("/usr/bin/tovrin"),
                                             [](const SystemCommand&) { return true; });
  base::FakeTime time;
  SetupCheckDeps d;
  d.io = io;
  d.inputLookup = virtualMic;
  d.outputLookup = virtualMic;
  d.clock = &time;
  d.timers = &time;
  d.listenMs = std::int64_t{1} << 40;  // listens for as long as the benchmark runs
  SetupCheck check(d);
  bool started = false;
  auto starting = mark(check.start(), started);
  spin([&] { return started; });
  // Without an open probe a step reads nothing and the figure would mean nothing.
  if (check.step() != SetupStep::listening || check.levels().empty()) {
    state.SkipWithError("the probe opened no microphone");
    check.dispose();
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    time.advance(200);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  report(state, "loop", samples);
  check.dispose();
  settle(200);
}
BENCHMARK(BM_SetupCheckStep)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin::app
