// An idle signed-in client against a bare Qt Widgets window with a focused line edit: the real
// tovrin (host + data/libapp.so) signed in on the demo community over loopback, left alone once
// its session's start is over. Rounds alternate which of the two windows has the focus, so each
// round reads one of them focused (the composer's caret blinking, or the line edit's) and the
// other without the focus, over the same seconds. Figures: processor time as a share of one core
// and thread wake-ups a second, the medians of the rounds, and the client's wake-ups and processor
// time split by thread (main, the native bridge pool, the Strong worker, the rest). Run inside
// scripts/harness.sh.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "bench/boot/real_client.h"
#include "bench/support/measures.h"
#include "bench/support/run_benchmarks.h"

namespace tovrin::bench {
namespace {

constexpr int kRoundMs = 10'000;

// Where a process's wake-ups happen: its main thread, the native library's bridge pool, the
// Strong filter's worker, and every other thread.
enum Group { kMain, kBridge, kStrong, kOther, kGroups };
constexpr std::array<const char*, kGroups> kGroupNames{"main", "bridge", "strong", "other"};
using GroupSwitches = std::array<double, kGroups>;
struct GroupUse {
  GroupSwitches switches{};
  GroupSwitches cpuNs{};
};

GroupUse groupUse(qint64 pid) {
  GroupUse out;
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile status(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) {
      continue;
    }
    Group group = tid.toLongLong() == pid ? kMain : kOther;
    double switches = 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (group != kMain && line.startsWith("Name:")) {
        const QByteArray name = line.mid(5).trimmed();
        group = name.startsWith("tovrin-bridge") ? kBridge : name.startsWith("tovrin-strong") ? kStrong : kOther;
      } else if (line.contains("voluntary_ctxt_switches:")) {
        switches += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
      }
    }
    out.switches[group] += switches;
    QFile sched(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
    if (sched.open(QIODevice::ReadOnly)) {
      out.cpuNs[group] += sched.readAll().split(' ').value(0).toDouble();
    }
  }
  return out;
}

struct Series {
  std::vector<double> cpuPct;
  std::vector<double> wakeups;
  std::array<std::vector<double>, kGroups> groupWakeups;
  std::array<std::vector<double>, kGroups> groupCpuPct;
};

void BM_IdleClient(benchmark::State& state) {
  if (!std::getenv("TOVRIN_HOST") || !std::getenv("TOVRIN_MINIMAL_WINDOW") || !std::getenv("DISPLAY")) {
    state.SkipWithError("needs TOVRIN_HOST, TOVRIN_MINIMAL_WINDOW and a display");
    return;
  }
  testing::DevServer server({QStringLiteral("--demo")}, {QStringLiteral("TOVRIN_DEMO_PASSWORD=") + kBenchPassword});
  if (!server.start()) {
    state.SkipWithError(server.error().toStdString().c_str());
    return;
  }
  RealClient client;
  if (!client.signIn(QString::fromLocal8Bit(std::getenv("TOVRIN_HOST")), server.url(), QStringLiteral("ann"),
                     kBenchPassword)) {
    state.SkipWithError(client.why().toStdString().c_str());
    return;
  }
  DesktopProgram bare;
  if (!bare.start(QString::fromLocal8Bit(std::getenv("TOVRIN_MINIMAL_WINDOW")), {QStringLiteral("--caret")})) {
    state.SkipWithError("the bare window did not start");
    return;
  }
  const QString bareWindow = windowOf(bare.pid());
  if (bareWindow.isEmpty()) {
    state.SkipWithError("the bare window did not show");
    return;
  }
  pause(kSettleMs);

  Series clientFocused, clientAlone, bareFocused, bareAlone;
  int round = 0;
  for (auto _ : state) {
    const bool clientHasFocus = round++ % 2 == 0;
    xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), clientHasFocus ? client.window() : bareWindow});
    pause(1'000);  // the focus change's own repaints are not idle
    const ThreadUse c0 = threadUse(client.pid());
    const GroupUse g0 = groupUse(client.pid());
    const ThreadUse b0 = threadUse(bare.pid());
    const GroupUse h0 = groupUse(bare.pid());
    QElapsedTimer t;
    t.start();
    pause(kRoundMs);
    const double seconds = static_cast<double>(t.elapsed()) / 1000.0;
    const ThreadUse c1 = threadUse(client.pid());
    const GroupUse g1 = groupUse(client.pid());
    const ThreadUse b1 = threadUse(bare.pid());
    const GroupUse h1 = groupUse(bare.pid());
    Series& c = clientHasFocus ? clientFocused : clientAlone;
    Series& b = clientHasFocus ? bareAlone : bareFocused;
    c.cpuPct.push_back((c1.cpuNs - c0.cpuNs) / (seconds * 1e7));
    c.wakeups.push_back((c1.switches - c0.switches) / seconds);
    for (int g = 0; g < kGroups; ++g) {
      c.groupWakeups[g].push_back((g1.switches[g] - g0.switches[g]) / seconds);
      c.groupCpuPct[g].push_back((g1.cpuNs[g] - g0.cpuNs[g]) / (seconds * 1e7));
    }
    b.cpuPct.push_back((b1.cpuNs - b0.cpuNs) / (seconds * 1e7));
    b.wakeups.push_back((b1.switches - b0.switches) / seconds);
    // The bare window has a main thread and Qt's own (the X event reader): main and other.
    for (int g : {kMain, kOther}) {
      b.groupWakeups[g].push_back((h1.switches[g] - h0.switches[g]) / seconds);
      b.groupCpuPct[g].push_back((h1.cpuNs[g] - h0.cpuNs[g]) / (seconds * 1e7));
    }
    state.SetIterationTime(seconds);
  }
  const auto put = [&](const char* name, const Series& s) {
    state.counters[std::string(name) + "_cpu_pct"] = quantile(s.cpuPct, 0.5);
    state.counters[std::string(name) + "_wakeups_per_s"] = quantile(s.wakeups, 0.5);
    for (int g = 0; g < kGroups; ++g) {
      if (!s.groupWakeups[g].empty()) {
        state.counters[std::string(name) + "_" + kGroupNames[g] + "_wakeups_per_s"] = quantile(s.groupWakeups[g], 0.5);
        state.counters[std::string(name) + "_" + kGroupNames[g] + "_cpu_pct"] = quantile(s.groupCpuPct[g], 0.5);
      }
    }
  };
  put("client_focused", clientFocused);
  put("bare_focused", bareFocused);
  put("client_unfocused", clientAlone);
  put("bare_unfocused", bareAlone);
  if (!bareFocused.cpuPct.empty() && quantile(bareFocused.cpuPct, 0.5) > 0) {
    state.counters["focused_ratio"] = quantile(clientFocused.cpuPct, 0.5) / quantile(bareFocused.cpuPct, 0.5);
  }
  // Each client-focused round against the bare-focused round right after it: the machine's load
  // drifts over a run by more than the difference measured, and a pair shares most of it.
  std::vector<double> pairRatios;
  for (std::size_t i = 0; i < std::min(clientFocused.cpuPct.size(), bareFocused.cpuPct.size()); ++i) {
    if (bareFocused.cpuPct[i] > 0) {
      pairRatios.push_back(clientFocused.cpuPct[i] / bareFocused.cpuPct[i]);
    }
  }
  if (!pairRatios.empty()) {
    state.counters["focused_ratio_paired"] = quantile(pairRatios, 0.5);
  }
  if (!bareAlone.cpuPct.empty() && quantile(bareAlone.cpuPct, 0.5) > 0) {
    state.counters["unfocused_ratio"] = quantile(clientAlone.cpuPct, 0.5) / quantile(bareAlone.cpuPct, 0.5);
  }
}
BENCHMARK(BM_IdleClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace tovrin::bench

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
