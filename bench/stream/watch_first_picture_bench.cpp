// Watch to first picture: from B's watch of A's live test pattern to the moment B's viewer
// helper reports its first shown picture (its "watch: first picture" line, copied into the
// application log), through two application sessions, the local server and the real helpers, with
// the media rooms on the local server's relay (argument 0) or on a real livekit-server (1). Needs
// the harness's X display and sound server (scripts/harness.sh).
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/diag/logger.h"
#include "app/tests/stream/helper_tap.h"
#include "app/tests/voice_call/call_client.h"
#include "app/tests/voice_call/call_servers.h"

using namespace tovrin::app;
using namespace tovrin::app::testing;
using tovrin::room::audio::testing::PulseModule;

namespace {

void BM_WatchToFirstPicture(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "watch_first_picture_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  // The helpers run at the sanitizers' usual speed: only this process unwinds in full.
  if (const QByteArray options = qgetenv("TOVRIN_HELPER_ASAN_OPTIONS"); !options.isEmpty()) {
    qputenv("ASAN_OPTIONS", options);
  }

  PulseModule speaker("module-null-sink sink_name=bench_spk_b");
  PulseModule quiet("module-null-source source_name=bench_quiet");
  if (!speaker.ok() || !quiet.ok() || qEnvironmentVariableIsEmpty("DISPLAY")) {
    state.SkipWithError("no sound server or display: start scripts/harness.sh first");
    return;
  }
  CallServers server(state.range(0) == 1 ? Media::livekit : Media::relay);
  if (const QString why = server.missing(); !why.isEmpty()) {
    state.SkipWithError(why.toStdString().c_str());
    return;
  }
  if (!server.start()) {
    state.SkipWithError(("the servers did not start: " + server.error()).toStdString().c_str());
    return;
  }
  state.SetLabel(mediaName(server.media()));
  // As in the program, the launcher and its timers outlive every helper's end.
  static auto* timers = new tovrin::base::QtTimers;
  static auto* helpers = new ProcessHelperLauncher(QString::fromUtf8(TOVRIN_STREAM_HELPER), *timers);
  TappedLauncher tapA(*helpers);
  TappedLauncher tapB(*helpers);
  {
    ClientSetup streamer = devicesOf(QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
    streamer.launcher = &tapA;
    ClientSetup viewer = devicesOf(QStringLiteral("bench_quiet"), QStringLiteral("bench_spk_b"));
    viewer.launcher = &tapB;
    CallClient a(server.url(), streamer);
    CallClient b(server.url(), viewer);
    const bool up = a.login(QStringLiteral("ann")) && b.login(QStringLiteral("bob")) &&
                    within(30000, [&] { return a.controller->streamProbe() && b.controller->streamProbe(); }) &&
                    a.joinCall(QStringLiteral("lounge")) && b.joinCall(QStringLiteral("lounge")) &&
                    within(20000, [&] { return a.stream()->live().available(); });
    if (!up) {
      state.SkipWithError("call not set up");
      return;
    }
    SourceInfo pattern;
    pattern.id = QStringLiteral("test:640x360:noise");
    pattern.kind = SourceKind::testPattern;
    pattern.title = QStringLiteral("pattern");
    pattern.width = 640;
    pattern.height = 360;
    a.stream()->live().goLive(pattern, StreamQuality{30, 2500, std::nullopt}, StreamEncoder::auto_, false);
    const std::int64_t ann = a.myId();
    WatchController& watch = b.stream()->watch();
    if (!within(30000, [&] { return a.stream()->live().phase() == LivePhase::live && watch.canWatch(ann); })) {
      state.SkipWithError("not live");
      return;
    }

    // The helper's stderr reaches the log at the fine level, on this thread.
    LogRoot::instance().setLevel(LogLevel::fine);
    qint64 pictureAt = -1;
    qint64 askedAt = -1;
    // TOVRIN_BENCH_TRACE=1 prints each log line of a watch with its time since the click.
    const bool trace = qgetenv("TOVRIN_BENCH_TRACE") == "1";
    const LogRoot::Subscription listening = LogRoot::instance().listen([&](const LogRecord& r) {
      if (trace && askedAt >= 0 && pictureAt < 0) {
        std::fprintf(stderr, "%6lld ms  %s\n", static_cast<long long>(tapB.now() - askedAt), qPrintable(r.message));
      }
      if (r.message.contains(QStringLiteral("watch: first picture ms="))) {
        pictureAt = tapB.now();
      }
    });
    std::vector<double> ms;
    for (auto _ : state) {
      pictureAt = -1;
      const std::size_t before = tapB.of(QStringLiteral("watch")).size();
      const qint64 asked = tapB.now();
      askedAt = asked;
      watch.watch(ann);
      std::shared_ptr<TappedHelper> viewer;
      const bool shown = within(30000, [&] {
        const auto viewers = tapB.of(QStringLiteral("watch"));
        viewer = viewers.size() > before ? viewers.back() : nullptr;
        return viewer && pictureAt >= 0;
      });
      if (!shown) {
        state.SkipWithError("no picture");
        break;
      }
      const double took = double(pictureAt - asked);
      state.SetIterationTime(took / 1000.0);
      ms.push_back(took);
      watch.close(ann);
      if (!within(15000, [&] { return !viewer->running() && watch.watching().isEmpty(); })) {
        state.SkipWithError("the viewer did not close");
        break;
      }
    }
    LogRoot::instance().cancel(listening);
    LogRoot::instance().setLevel(LogLevel::info);
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      state.counters["median_ms"] = ms[ms.size() / 2];
      // Nearest rank: with few rounds it is the slowest but one or the slowest.
      state.counters["p90_ms"] = ms[(ms.size() * 9 + 9) / 10 - 1];
      state.counters["max_ms"] = ms.back();
    }
  }
  if (!within(15000, [&] { return tapA.allEnded() && tapB.allEnded(); })) {
    state.SkipWithError("a helper is left running");
  }
}
BENCHMARK(BM_WatchToFirstPicture)
    ->ArgName("livekit")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
