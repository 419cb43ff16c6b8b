// Memory of the signed-in client as users see it: the real tovrin (host + data/libapp.so) on the
// display, signed in through its login screen over loopback to tovrin-devserver, its resident
// memory read once the session's start is over. Two communities, each with a server and a client
// of its own: the demo community of three members and three channels, and a crowd of 2,000 more
// members and 200 more channels. The reference is a bare Qt Widgets window of the same size,
// read in the same round. Needs a display, a session bus with a keyring and a sound server: run
// inside scripts/harness.sh.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "bench/boot/real_client.h"
#include "bench/support/run_benchmarks.h"

namespace tovrin::bench {
namespace {

// Resident memory per mapped file (anonymous mappings by their kind), largest first, written to
// the standard error: where the figure goes, to compare one build with another.
void printMappings(const char* what, qint64 pid) {
  QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
  if (!smaps.open(QIODevice::ReadOnly)) {
    return;
  }
  std::map<QByteArray, double> kib;
  QByteArray name;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.first() == "Rss:" && fields.size() >= 2) {
      kib[name] += fields[1].toDouble();
    } else if (fields.size() >= 5 && !fields.first().endsWith(':')) {
      // A mapping's header: "start-end perms offset dev inode [path]".
      name = fields.size() >= 6 ? fields[5] : QByteArray("[anon]");
    }
  }
  std::vector<std::pair<double, QByteArray>> sorted;
  for (const auto& [file, k] : kib) {
    sorted.emplace_back(k, file);
  }
  std::sort(sorted.rbegin(), sorted.rend());
  std::fprintf(stderr, "%s: resident per mapping (KiB)\n", what);
  for (std::size_t i = 0; i < sorted.size() && i < 40; ++i) {
    std::fprintf(stderr, "  %8.0f  %s\n", sorted[i].first, sorted[i].second.constData());
  }
}

struct Reading {
  double rssMib = 0;
  double peakMib = 0;
};

std::optional<Reading> signedIn(const QStringList& serverArgs, benchmark::State& state) {
  testing::DevServer server(serverArgs, {QStringLiteral("TOVRIN_DEMO_PASSWORD=") + kBenchPassword});
  if (!server.start()) {
    state.SkipWithError(server.error().toStdString().c_str());
    return std::nullopt;
  }
  RealClient client;
  if (!client.signIn(QString::fromLocal8Bit(std::getenv("TOVRIN_HOST")), server.url(), QStringLiteral("ann"),
                     kBenchPassword)) {
    state.SkipWithError(client.why().toStdString().c_str());
    return std::nullopt;
  }
  pause(kSettleMs);
  printMappings(serverArgs.contains(QStringLiteral("--crowd")) ? "crowd" : "demo", client.pid());
  const auto kib = statusKib(client.pid());
  if (!kib.count("VmRSS")) {
    state.SkipWithError("the client's memory could not be read");
    return std::nullopt;
  }
  return Reading{kib.at("VmRSS") / 1024.0, kib.at("VmHWM") / 1024.0};
}

std::optional<Reading> bareWindow(benchmark::State& state) {
  DesktopProgram bare;
  if (!bare.start(QString::fromLocal8Bit(std::getenv("TOVRIN_MINIMAL_WINDOW"))) || windowOf(bare.pid()).isEmpty()) {
    state.SkipWithError("the bare window did not show");
    return std::nullopt;
  }
  pause(2'000);
  printMappings("bare", bare.pid());
  const auto kib = statusKib(bare.pid());
  if (!kib.count("VmRSS")) {
    state.SkipWithError("the bare window's memory could not be read");
    return std::nullopt;
  }
  return Reading{kib.at("VmRSS") / 1024.0, kib.at("VmHWM") / 1024.0};
}

void BM_SignedInMemory(benchmark::State& state) {
  if (!std::getenv("TOVRIN_HOST") || !std::getenv("TOVRIN_MINIMAL_WINDOW") || !std::getenv("DISPLAY")) {
    state.SkipWithError("needs TOVRIN_HOST, TOVRIN_MINIMAL_WINDOW and a display");
    return;
  }
  for (auto _ : state) {
    const auto bare = bareWindow(state);
    const auto demo = bare ? signedIn({QStringLiteral("--demo")}, state) : std::nullopt;
    const auto crowd =
        demo ? signedIn({QStringLiteral("--demo"), QStringLiteral("--crowd"), QStringLiteral("2000x200")}, state)
             : std::nullopt;
    if (!crowd) {
      return;
    }
    state.counters["bare_rss_mib"] = bare->rssMib;
    state.counters["demo_rss_mib"] = demo->rssMib;
    state.counters["crowd_rss_mib"] = crowd->rssMib;
    state.counters["demo_peak_rss_mib"] = demo->peakMib;
    state.counters["crowd_peak_rss_mib"] = crowd->peakMib;
    state.counters["demo_ratio"] = demo->rssMib / bare->rssMib;
    state.counters["crowd_ratio"] = crowd->rssMib / bare->rssMib;
  }
}
BENCHMARK(BM_SignedInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tovrin::bench

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
