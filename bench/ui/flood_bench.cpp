// A flooded channel and the window's answer to input: the client signed in over loopback to
// tovrin-devserver shows a text channel while the server sends 10,000 new messages into it at
// once. All the while a probe posts an event to the window every 5 ms, as input comes; the time
// from its post to its handling is how long the window leaves input waiting. Counters: the
// slowest and the 99th percentile wait until the last message is shown, and that time itself.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/tests/ui/chat_net_fixture.h"
#include "bench/support/run_benchmarks.h"

namespace tovrin::app {
namespace {

using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 10'000;

// Receives the probe events and keeps how long each one waited.
class InputProbe : public QObject {
 public:
  struct Poke : QEvent {
    Poke() : QEvent(QEvent::User), at(Clock::now()) {}
    Clock::time_point at;
  };
  std::vector<double> waitsMs;

 protected:
  bool event(QEvent* e) override {
    if (e->type() != QEvent::User) {
      return QObject::event(e);
    }
    waitsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - static_cast<Poke*>(e)->at).count());
    return true;
  }
};

void BM_FloodWhileAnsweringInput(benchmark::State& state) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + testing::kDemoPassword});
  if (!server.start()) {
    state.SkipWithError(server.error().toStdString().c_str());
    return;
  }
  testing::ChatClient ann(server.url());
  if (!ann.login(QStringLiteral("ann"), {1280, 800})) {
    state.SkipWithError("sign-in failed");
    return;
  }
  for (auto _ : state) {
    InputProbe probe;
    QTimer poke;
    poke.setInterval(5);
    QObject::connect(&poke, &QTimer::timeout, &probe,
                     [&probe] { QCoreApplication::postEvent(&probe, new InputProbe::Poke); });
    poke.start();
    const auto start = Clock::now();
    server.control(QStringLiteral("flood %1 bob").arg(kFlood));
    const QString last = QStringLiteral("flood %1").arg(kFlood);
    const bool shown = spinUntil(
        [&] {
          const auto m = ann.message([&](const Message& x) { return x.content == last; });
          return m && ann.shows(QStringLiteral("message-%1").arg(m->id));
        },
        600'000);
    const double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    poke.stop();
    if (!shown) {
      state.SkipWithError("the last message was not shown");
      return;
    }
    std::vector<double> waits = probe.waitsMs;
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
      state.counters["input_wait_max_ms"] = waits.back();
      state.counters["input_wait_p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    }
    state.counters["flood_shown_ms"] = totalMs;
    state.counters["home_rebuilds"] = double(ann.home->refreshes());
  }
}
BENCHMARK(BM_FloodWhileAnsweringInput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tovrin::app

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
