// One synchronous bridge call through the loaded library, as meters and watches issue them on
// the event loop (a frame is 16.7 ms; the goal for one call is under 20 µs).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <memory>

#include "app/bridge/native_lib.h"

namespace {

QCoro::Task<void> bind(tovrin::app::NativeLib& lib, bool& done) {
  co_await lib.init();
  done = true;
}

tovrin::app::NativeLib* boundLibrary() {
  static int argc = 1;
  static char name[] = "bridge_call_bench";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  static auto* lib = [] {
    auto* l = new tovrin::app::NativeLib(QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
    bool done = false;
    auto task = bind(*l, done);
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return l;
  }();
  (void)app;
  return lib;
}

void BM_CaptureChainState(benchmark::State& state) {
  tovrin::app::NativeLib* lib = boundLibrary();
  if (!lib->isBound()) {
    state.SkipWithError("the native library did not bind");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib->captureChainState());
  }
}
BENCHMARK(BM_CaptureChainState);

}  // namespace
