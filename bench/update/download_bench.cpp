// The update download as the program runs it: the updater, on a QNetworkAccessManager set up as
// the start-up sets it up, fetches a package from a loopback HTTP server on its own thread. A
// timer ticks every 2 ms on the UI thread the whole time; how late each tick comes is how long the
// window would leave input and painting waiting. Counters, per kind, medians of interleaved rounds
// with their spread: throughput, the ticks' p99 and max lateness, and RSS growth over the start.
// The reference in the same rounds is a bare QNetworkAccessManager download written to a file on
// the UI thread, and curl where it is installed.
// A second case serves an endless body for a package of a declared size: the updater must refuse
// it as damaged and stop reading near the bound, with memory flat.
// TOVRIN_DOWNLOAD_BENCH_MB sets the package size (300 by default) and TOVRIN_DOWNLOAD_BENCH_ROUNDS
// the rounds (5); CI's smoke run sets both small. A failed check makes the program exit non-zero.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/update/updater.h"
#include "base/qt/qt_time.h"
#include "bench/support/measures.h"
#include "bench/support/run_benchmarks.h"

namespace tovrin::app {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kMiB = 1 << 20;
constexpr int kTickMs = 2;

bool g_failed = false;

std::int64_t envNumber(const char* name, std::int64_t fallback) {
  bool ok = false;
  const std::int64_t v = qEnvironmentVariable(name).toLongLong(&ok);
  return ok && v > 0 ? v : fallback;
}

// Serves GET /<n>.zip as a body of n bytes with its length, and GET /endless.zip as a body that
// never ends, from one block of random bytes repeated. Runs on its own thread, so the UI thread
// under test does not serve.
class BlockServer {
 public:
  BlockServer() : block_(kMiB, '\0') {
    std::mt19937_64 random(42);
    for (qsizetype i = 0; i + 8 <= block_.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(block_.data() + i, &v, 8);
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BlockServer() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  QUrl url(const QString& name) const { return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name)); }
  // The hash of a body of `bytes` bytes as served.
  QString sha256(std::int64_t bytes) const {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (std::int64_t done = 0; done < bytes; done += block_.size())
      hash.addData(QByteArrayView(block_).first(qsizetype(std::min<std::int64_t>(block_.size(), bytes - done))));
    return QString::fromLatin1(hash.result().toHex());
  }
  // What the last answer sent before it ended, and whether the client ended it.
  std::int64_t lastSent() const { return lastSent_; }
  bool lastCutByClient() const { return lastCut_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        answer(fd);
        ::close(fd);
      }
    }
  }
  void answer(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        return;
      head.append(buffer, size_t(n));
    }
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    const bool endless = path == "/endless.zip";
    const std::int64_t bytes = endless ? -1 : std::stoll(path.substr(1));
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n";
    if (!endless)
      reply += "Content-Length: " + std::to_string(bytes) + "\r\n";
    reply += "\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    std::int64_t sent = 0;
    bool cut = false;
    // An endless body still ends somewhere, so a client that never stops does not hang the run.
    const std::int64_t end = endless ? std::int64_t(64) << 30 : bytes;
    while (sent < end && !stop_) {
      const auto offset = qsizetype(sent % block_.size());
      const auto part = size_t(std::min<std::int64_t>(block_.size() - offset, end - sent));
      const ssize_t n = ::send(fd, block_.constData() + offset, part, MSG_NOSIGNAL);
      if (n <= 0) {
        cut = true;
        break;
      }
      sent += n;
    }
    lastSent_ = sent;
    lastCut_ = cut;
  }

  QByteArray block_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> lastSent_{0};
  std::atomic<bool> lastCut_{false};
};

// Ticks on the UI thread while a download runs, and keeps each tick's lateness and the RSS.
class StallProbe {
 public:
  StallProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kTickMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto now = Clock::now();
      lateMs_.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - last_).count() - kTickMs));
      last_ = now;
      peakRss_ = std::max(peakRss_, tovrin::bench::residentBytes());
    });
  }
  void start() {
    lateMs_.clear();
    baseRss_ = peakRss_ = tovrin::bench::residentBytes();
    last_ = Clock::now();
    timer_.start();
  }
  void stop() {
    timer_.stop();
    peakRss_ = std::max(peakRss_, tovrin::bench::residentBytes());
    std::sort(lateMs_.begin(), lateMs_.end());
  }
  double p99Ms() const {
    return lateMs_.empty() ? 0 : lateMs_[std::min(lateMs_.size() - 1, lateMs_.size() * 99 / 100)];
  }
  double maxMs() const { return lateMs_.empty() ? 0 : lateMs_.back(); }
  double rssGrowthMiB() const { return double(peakRss_ - baseRss_) / kMiB; }

 private:
  QTimer timer_;
  std::vector<double> lateMs_;
  Clock::time_point last_;
  std::int64_t baseRss_ = 0;
  std::int64_t peakRss_ = 0;
};

struct Round {
  double mbPerS = 0;
  double p99Ms = 0;
  double maxMs = 0;
  double rssMiB = 0;
};

bool spin(const bool& done, std::int64_t limitMs) {
  QElapsedTimer since;
  since.start();
  while (!done && since.elapsed() < limitMs)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return done;
}

// The updater's download of one manifest; gives the failure's line, or "" when it gave the file.
QString runUpdater(QNetworkAccessManager& http, base::Timers& timers, const AppManifest& manifest,
                   const QString& folder) {
  Updater updater(http, timers, folder, QStringLiteral("tovrin"), {});
  bool done = false;
  QString failure;
  double progress = 0;
  auto task = [](Updater& u, AppManifest m, QString at, double& seen, QString& out, bool& d) -> QCoro::Task<void> {
    try {
      co_await u.download(std::move(m), at, [&seen](double p) { seen = p; });
    } catch (const UpdateException& e) {
      out = e.toString();
    } catch (const std::exception& e) {
      out = QString::fromUtf8(e.what());
    }
    d = true;
  };
  task(updater, manifest, folder, progress, failure, done);
  // The task holds this frame's values: a download that never ends ends the run.
  if (!spin(done, 600'000))
    qFatal("the updater's download did not end");
  return failure;
}

// The same bytes fetched the plain way: every readyRead written to a file on the UI thread.
bool runBare(QNetworkAccessManager& http, const QUrl& url, const QString& path, std::int64_t size) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  QNetworkReply* reply = http.get(QNetworkRequest(url));
  bool done = false;
  QObject::connect(reply, &QNetworkReply::readyRead, [&] { file.write(reply->readAll()); });
  QObject::connect(reply, &QNetworkReply::finished, [&] {
    file.write(reply->readAll());
    done = true;
  });
  const bool ended = spin(done, 600'000);
  const bool ok = ended && reply->error() == QNetworkReply::NoError && file.size() == size;
  reply->deleteLater();
  return ok;
}

bool runCurl(const QString& curl, const QUrl& url, const QString& path) {
  QProcess process;
  process.start(curl, {QStringLiteral("-sf"), QStringLiteral("-o"), path, url.toString()});
  bool done = false;
  QObject::connect(&process, &QProcess::finished, [&] { done = true; });
  return spin(done, 600'000) && process.exitCode() == 0;
}

std::vector<double> speedsOf(const std::vector<Round>& rounds) {
  std::vector<double> v;
  for (const Round& r : rounds)
    v.push_back(r.mbPerS);
  return v;
}

void report(benchmark::State& state, const std::string& kind, const std::vector<Round>& rounds) {
  const std::vector<double> speed = speedsOf(rounds);
  std::vector<double> p99;
  std::vector<double> max;
  std::vector<double> rss;
  for (const Round& r : rounds) {
    p99.push_back(r.p99Ms);
    max.push_back(r.maxMs);
    rss.push_back(r.rssMiB);
  }
  state.counters[kind + "_MBps"] = tovrin::bench::quantile(speed, 0.5);
  state.counters[kind + "_MBps_min"] = *std::min_element(speed.begin(), speed.end());
  state.counters[kind + "_MBps_max"] = *std::max_element(speed.begin(), speed.end());
  state.counters[kind + "_stall_p99_ms"] = tovrin::bench::quantile(p99, 0.5);
  state.counters[kind + "_stall_max_ms"] = tovrin::bench::quantile(max, 0.5);
  state.counters[kind + "_stall_max_worst_ms"] = *std::max_element(max.begin(), max.end());
  state.counters[kind + "_rss_growth_MiB"] = tovrin::bench::quantile(rss, 0.5);
}

// The server, the folder and the updater's network set-up one benchmark uses.
struct Rig {
  BlockServer server;
  QTemporaryDir dir;
  QNetworkAccessManager http;
  base::QtTimers timers;
  StallProbe probe;

  // As the start-up makes it for updates.
  Rig() { http.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy); }
  bool ready() const { return server.port() != 0 && dir.isValid(); }
  // The manifest of the file `name` served, for a package of `size` bytes.
  AppManifest package(const QString& name, std::int64_t size) const {
    AppManifest m;
    m.version = QStringLiteral("9.0.0");
    m.url = server.url(name);
    m.size = size;
    m.sha256 = server.sha256(size);
    return m;
  }
};

void fail(benchmark::State& state, const QString& why) {
  g_failed = true;
  state.SkipWithError(why.toStdString().c_str());
}

// A package of real size, fetched by the updater and by the references in interleaved rounds.
void BM_PackageDownload(benchmark::State& state) {
  const std::int64_t size = envNumber("TOVRIN_DOWNLOAD_BENCH_MB", 300) * kMiB;
  const int rounds = int(envNumber("TOVRIN_DOWNLOAD_BENCH_ROUNDS", 5));
  Rig rig;
  if (!rig.ready()) {
    fail(state, QStringLiteral("no server or folder"));
    return;
  }
  auto& [server, dir, http, timers, probe] = rig;
  const AppManifest manifest = rig.package(QStringLiteral("%1.zip").arg(size), size);
  const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
  std::map<std::string, std::vector<Round>> results;
  auto measure = [&](const std::string& kind, const std::function<bool()>& run) {
    probe.start();
    const auto start = Clock::now();
    const bool ok = run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    probe.stop();
    // Deleting a large file takes the file system a while: not part of any download.
    for (const QFileInfo& file : QDir(dir.path()).entryInfoList(QDir::Files))
      QFile::remove(file.filePath());
    if (ok)
      results[kind].push_back({double(size) / kMiB / seconds, probe.p99Ms(), probe.maxMs(), probe.rssGrowthMiB()});
    return ok;
  };
  QString failure;
  auto runKind = [&](const std::string& kind, const AppManifest& m) {
    if (kind == "updater") {
      failure = runUpdater(http, timers, m, dir.path());
      return failure.isEmpty();
    }
    if (kind == "bare")
      return runBare(http, m.url, dir.filePath(QStringLiteral("bare.zip")), m.size);
    return runCurl(curl, m.url, dir.filePath(QStringLiteral("curl.zip")));
  };
  std::vector<std::string> kinds{"updater", "bare"};
  if (!curl.isEmpty())
    kinds.push_back("curl");
  // One small download of each kind first, so no kind pays for the first use of the network
  // thread, the thread pool or the page cache.
  const AppManifest small = rig.package(QStringLiteral("%1.zip").arg(kMiB), kMiB);
  for (const std::string& kind : kinds) {
    if (!runKind(kind, small)) {
      fail(state, QString::fromStdString(kind) + QStringLiteral(" warm-up failed ") + failure);
      return;
    }
  }
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // Each kind goes first in turn, so a trend in the machine's load falls on all of them.
      std::vector<std::string> order = kinds;
      std::rotate(order.begin(), order.begin() + std::ptrdiff_t(size_t(round) % order.size()), order.end());
      for (const std::string& kind : order) {
        if (!measure(kind, [&] { return runKind(kind, manifest); })) {
          fail(state, QString::fromStdString(kind) + QStringLiteral(" download failed ") + failure);
          return;
        }
      }
    }
  }
  for (const auto& [kind, list] : results)
    report(state, kind, list);
  const double updater = tovrin::bench::quantile(speedsOf(results["updater"]), 0.5);
  state.counters["updater_vs_bare"] = updater / tovrin::bench::quantile(speedsOf(results["bare"]), 0.5);
  if (!curl.isEmpty())
    state.counters["updater_vs_curl"] = updater / tovrin::bench::quantile(speedsOf(results["curl"]), 0.5);
  state.counters["package_MiB"] = double(size) / kMiB;
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_PackageDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A body that never ends behind a declared size: refused as damaged, read only to near the bound.
void BM_EndlessBody(benchmark::State& state) {
  const std::int64_t size = envNumber("TOVRIN_DOWNLOAD_BENCH_MB", 300) * kMiB / 10 + 1;
  Rig rig;
  if (!rig.ready()) {
    fail(state, QStringLiteral("no server or folder"));
    return;
  }
  auto& [server, dir, http, timers, probe] = rig;
  const AppManifest manifest = rig.package(QStringLiteral("endless.zip"), size);
  for (auto _ : state) {
    probe.start();
    const auto start = Clock::now();
    const QString failure = runUpdater(http, timers, manifest, dir.path());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    probe.stop();
    if (failure != updateFailure(TextKey::updateDamagedLine).toString()) {
      fail(state, QStringLiteral("an endless body was not refused as damaged: ") + failure);
      return;
    }
    // The server's own send loop ends when the client closes; wait for it to say so.
    QElapsedTimer since;
    since.start();
    while (!server.lastCutByClient() && since.elapsed() < 60'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!server.lastCutByClient()) {
      fail(state, QStringLiteral("the client read the endless body to the server's end"));
      return;
    }
    if (!QDir(dir.path()).isEmpty()) {
      fail(state, QStringLiteral("the refused download left a file"));
      return;
    }
    state.counters["declared_MiB"] = double(size) / kMiB;
    state.counters["served_past_bound_MiB"] = double(server.lastSent() - size) / kMiB;
    state.counters["refused_after_ms"] = ms;
    state.counters["stall_p99_ms"] = probe.p99Ms();
    state.counters["stall_max_ms"] = probe.maxMs();
    state.counters["rss_growth_MiB"] = probe.rssGrowthMiB();
  }
}
BENCHMARK(BM_EndlessBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tovrin::app

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  tovrin::bench::runBenchmarks(argc, argv);
  return tovrin::app::g_failed ? 1 : 0;
}
