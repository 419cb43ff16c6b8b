// Start-up from a stored session to the first World, on loopback against tovrin-devserver: the
// controller loads its settings and the stored session, opens the link and takes the server's
// ready. Everything the start builds before the controller is outside the measure.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <map>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/settings/secure_secret_box.h"
#include "app/tests/settings/memory_secret_box.h"
#include "app/tests/support/wired_controller.h"
#include "base/qt/qt_time.h"
#include "bench/support/run_benchmarks.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

const QString kPassword = QStringLiteral("bench-pass-4711");

using testing::MemoryBox;

// QCoro starts the coroutine at once and lets it run on after the returned Task is dropped. It
// holds the store by reference and writes through done, so the caller must keep both alive until
// done is set.
QCoro::Task<void> saveSession(SessionStore& store, Session session, bool* done) {
  auto task = store.save(std::move(session));
  co_await std::move(task);
  *done = true;
}

QCoro::Task<void> runStart(AppController& c, bool* done) {
  auto task = c.start();
  co_await std::move(task);
  *done = true;
}

void BM_StoredSessionToFirstWorld(benchmark::State& state) {
  QTemporaryDir data;
  // data is declared before server, so the folder of the state file outlives the server using it.
  DevServer server{{"--demo", "--data", data.filePath(QStringLiteral("state.json"))},
                   {"TOVRIN_DEMO_PASSWORD=" + kPassword}};
  if (!server.start()) {
    state.SkipWithError(server.error().toStdString().c_str());
    return;
  }
  base::QtClock clock;
  base::QtTimers timers;
  QNetworkAccessManager http;
  // One login serves all iterations: its token goes into each stored session, and stays empty if
  // the login did not finish.
  const QString token = [&] {
    const TovrinApi anonymous(server.url(), http, std::nullopt, timers);
    bool done = false;
    QString out;
    auto login = [](const TovrinApi& api, QString* token, bool* d) -> QCoro::Task<void> {
      auto task = api.login(QStringLiteral("ann"), kPassword);
      const AuthResponse auth = co_await std::move(task);
      *token = auth.token;
      *d = true;
    };
    login(anonymous, &out, &done);
    spinUntil([&] { return done; });
    return out;
  }();
  if (token.isEmpty()) {
    state.SkipWithError("no login token");
    return;
  }

  for (auto _ : state) {
    state.PauseTiming();
    // A new folder and secret box per pass keep stored state from reaching the next one; both are
    // declared before core so that they outlive it.
    QTemporaryDir dir;
    MemoryBox box;
    auto core = std::make_unique<testing::WiredController>(clock, timers, box, dir.path());
    bool saved = false;
    saveSession(*core->stores().sessions, Session{server.url(), QStringLiteral("ann"), token}, &saved);
    // The session must be stored before the timed start looks for it.
    spinUntil([&] { return saved; });
    AppController* c = &core->make();
    state.ResumeTiming();

    bool started = false;
    runStart(*c, &started);
    // A finished start() is not enough: the World must also have its user and at least one
    // channel.
    const bool ready =
        spinUntil([&] { return started && c->world()->me.has_value() && !c->world()->channels.empty(); });

    state.PauseTiming();
    if (!ready) {
      state.SkipWithError("no first World");
      break;
    }
    // The stores and the HTTP client go with the controller, outside the measure.
    core.reset();
    // Runs what the teardown left in the event queue while the clock is stopped, so the next pass
    // does not pay for it.
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
// Wall time is the measure, since processor time would leave out the waiting on the link.
BENCHMARK(BM_StoredSessionToFirstWorld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace tovrin::app

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
