// How long one 8 MiB pass of the detailed-log upload holds the event loop: compressing on the
// loop itself, against handing the bytes to the worker.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <string>

#include "app/diag/gzip_worker.h"

namespace {

using tovrin::app::gzipBytes;
using tovrin::app::gzipOnWorker;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "diag_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

/// 8 MiB of detailed-log lines, varied enough that zlib works as on a real log.
const std::string& logText() {
  static const std::string text = [] {
    std::string t;
    t.reserve(8 << 20);
    std::uint32_t x = 12345;
    for (int i = 0; t.size() < (8u << 20); ++i) {
      x = x * 1664525u + 1013904223u;
      t += "2025-03-07T20:04:" + std::to_string(10 + i % 50) + "." + std::to_string(100 + x % 900) +
           "Z FINE voice.room: frame " + std::to_string(i) + " rtt " + std::to_string(x % 300) + " ms jitter " +
           std::to_string((x >> 8) % 40) + " loss " + std::to_string((x >> 16) % 7) + "\n";
    }
    t.resize(8u << 20);
    return t;
  }();
  return text;
}

void BM_GzipPassOnTheLoop(benchmark::State& state) {
  const std::string& text = logText();
  for (auto _ : state) {
    auto packed = gzipBytes(text);
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_GzipPassOnTheLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time is what the loop spends handing the pass over; "max_loop_gap_ms" is the longest the
// loop went without turning while the worker compressed.
void BM_GzipPassOnWorker(benchmark::State& state) {
  app();
  const QByteArray text = QByteArray::fromStdString(logText());
  QObject context;
  double worstGapMs = 0;
  for (auto _ : state) {
    bool done = false;
    QByteArray pass = text;  // the loop hands over a buffer nobody else holds, as the uploads do
    pass.detach();
    QElapsedTimer handOver;
    handOver.start();
    gzipOnWorker(std::move(pass), &context, [&](std::optional<QByteArray> packed) {
      benchmark::DoNotOptimize(packed);
      done = true;
    });
    const double handOverMs = double(handOver.nsecsElapsed()) / 1e6;
    QElapsedTimer gap;
    gap.start();
    while (!done) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      worstGapMs = std::max(worstGapMs, double(gap.nsecsElapsed()) / 1e6);
      gap.restart();
    }
    state.SetIterationTime(handOverMs / 1000.0);
  }
  state.counters["max_loop_gap_ms"] = worstGapMs;
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_GzipPassOnWorker)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// The same measure of an idle loop for as long as one pass takes: what this machine's load
// alone costs the loop.
void BM_IdleLoopGap(benchmark::State& state) {
  app();
  double worstGapMs = 0;
  for (auto _ : state) {
    QElapsedTimer span;
    span.start();
    QElapsedTimer gap;
    gap.start();
    while (span.elapsed() < 160) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      worstGapMs = std::max(worstGapMs, double(gap.nsecsElapsed()) / 1e6);
      gap.restart();
    }
  }
  state.counters["max_loop_gap_ms"] = worstGapMs;
}
BENCHMARK(BM_IdleLoopGap)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
