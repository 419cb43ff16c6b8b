// Memory of the signed-in client: a controller and its home view, made as the application makes
// them, with the application's fonts and theme, signed in over loopback to tovrin-devserver. Each
// community is measured in a process of its own (started from this program with --measure), so
// that the peak of one does not hide in the other: the demo community of three members and three
// channels, and a crowd of 2,000 more members and 200 more channels. Figures after sign-in and
// after opening ten text channels; the counters give the crowd's figures over the demo's.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <cstdio>
#include <map>
#include <optional>

#include "app/tests/ui/chat_net_fixture.h"
#include "app/ui/shell/shell.h"
#include "app/ui/widgets/app_fonts.h"
#include "app/ui/widgets/theme.h"
#include "bench/support/run_benchmarks.h"

namespace tovrin::app {
namespace {

using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

constexpr int kOpened = 10;

// "VmRSS" and "VmHWM" of this process in KiB, and the heap in use now.
std::map<QString, double> memoryNow() {
  std::map<QString, double> out;
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      for (const char* key : {"VmRSS", "VmHWM"}) {
        if (line.startsWith(key)) {
          out[QString::fromLatin1(key)] = line.mid(qstrlen(key) + 1).trimmed().split(' ').first().toDouble();
        }
      }
    }
  }
  const struct mallinfo2 heap = mallinfo2();
  out[QStringLiteral("heap")] = double(heap.uordblks + heap.hblkhd) / 1024.0;
  return out;
}

void print(const char* stage) {
  const auto m = memoryNow();
  std::printf("%s rss_kib=%.0f peak_rss_kib=%.0f heap_kib=%.0f\n", stage, m.at(QStringLiteral("VmRSS")),
              m.at(QStringLiteral("VmHWM")), m.at(QStringLiteral("heap")));
  std::fflush(stdout);
}

// Lets the posted work of the last frames run (deferred deletes included) before a reading.
void settle() {
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

int measure(const QUrl& server) {
  loadAppFonts(QStringLiteral(TOVRIN_ASSET_DIR));
  testing::ChatClient client(server);
  applyTovrinTheme(*qApp, client.metrics);
  if (!client.login(QStringLiteral("ann"), {1280, 800})) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  settle();
  print("signed_in");
  QList<qint64> texts;
  for (const Channel& c : client.c->world()->channels) {
    if (c.kind == ChannelKind::text && texts.size() < kOpened) {
      texts.append(c.id);
    }
  }
  for (qint64 id : texts) {
    client.home->shell()->select(id);
    const bool open = spinUntil([&] {
      // The pane it replaced goes after its event; until then it is found first.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      const auto log = client.c->world()->logs.value(id);
      return client.pane() && client.pane()->channel().id == id && log && log->loaded;
    });
    if (!open) {
      std::fprintf(stderr, "channel %lld did not open\n", static_cast<long long>(id));
      return 1;
    }
  }
  settle();
  print("ten_channels");
  return 0;
}

// The figures a measuring child printed: stage -> name -> KiB.
std::optional<std::map<QString, std::map<QString, double>>> measured(const QStringList& serverArgs,
                                                                     benchmark::State& state) {
  DevServer server(serverArgs, {"TOVRIN_DEMO_PASSWORD=" + testing::kDemoPassword});
  if (!server.start()) {
    state.SkipWithError(server.error().toStdString().c_str());
    return std::nullopt;
  }
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), server.url().toString()});
  spinUntil([&] { return child.state() == QProcess::NotRunning; }, 240'000);
  if (child.state() != QProcess::NotRunning || child.exitCode() != 0) {
    child.kill();
    state.SkipWithError(("the measuring client failed: " + child.readAllStandardError().toStdString()).c_str());
    return std::nullopt;
  }
  std::map<QString, std::map<QString, double>> out;
  static const QRegularExpression field(QStringLiteral("(\\w+)_kib=(\\d+)"));
  for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
    const QString text = QString::fromUtf8(line);
    const QString stage = text.section(QLatin1Char(' '), 0, 0);
    for (auto it = field.globalMatch(text); it.hasNext();) {
      const auto m = it.next();
      out[stage][m.captured(1)] = m.captured(2).toDouble();
    }
  }
  return out;
}

void BM_SignedInMemory(benchmark::State& state) {
  for (auto _ : state) {
    const auto demo = measured({"--demo"}, state);
    const auto crowd = measured({"--demo", "--crowd", "2000x200"}, state);
    if (!demo || !crowd) {
      return;
    }
    for (const char* stage : {"signed_in", "ten_channels"}) {
      const auto& d = demo->at(QString::fromLatin1(stage));
      const auto& c = crowd->at(QString::fromLatin1(stage));
      const std::string s = stage;
      state.counters[s + "_demo_rss_mib"] = d.at(QStringLiteral("rss")) / 1024.0;
      state.counters[s + "_crowd_rss_mib"] = c.at(QStringLiteral("rss")) / 1024.0;
      state.counters[s + "_crowd_peak_rss_mib"] = c.at(QStringLiteral("peak_rss")) / 1024.0;
      state.counters[s + "_crowd_heap_mib"] = c.at(QStringLiteral("heap")) / 1024.0;
      state.counters[s + "_rss_ratio"] = c.at(QStringLiteral("rss")) / d.at(QStringLiteral("rss"));
    }
  }
}
BENCHMARK(BM_SignedInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tovrin::app

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  if (argc == 3 && qstrcmp(argv[1], "--measure") == 0) {
    return tovrin::app::measure(QUrl(QString::fromUtf8(argv[2])));
  }
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
