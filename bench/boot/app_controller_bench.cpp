// One msg_new through the signed-in session's whole frame handler (world model, mutes, notices,
// typing, unread, mentions, outbox) on the large World, next to the world model's update alone: the difference
// is what the controller adds to every message.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/controller/app_controller.h"
#include "app/net/tovrin_connection.h"
#include "app/state/world_model.h"
#include "app/tests/settings/memory_secret_box.h"
#include "app/tests/support/wired_controller.h"
#include "base/fake_time.h"
#include "bench/boot/large_world.h"
#include "bench/support/run_benchmarks.h"

namespace tovrin::app {
namespace {

// The link never connects: the frames are handed to it as its socket would.
class SilentSocket final : public WsSocket {
 public:
  bool send(const QString&) override { return false; }
  void close() override {}
};

/// A controller signed in through its own login, holding the large World.
struct Bench {
  Bench() {
    core.edges.auth.login = [](QUrl, QString username, QString) -> QCoro::Task<AuthResponse> {
      co_return AuthResponse{QStringLiteral("tok"), User{1, username}};
    };
    core.edges.auth.register_ = [](QUrl, QString, QString username, QString) -> QCoro::Task<AuthResponse> {
      co_return AuthResponse{QStringLiteral("tok"), User{1, username}};
    };
    core.edges.dialler = [](const QUrl&, const WsHeaders&) { return std::make_unique<SilentSocket>(); };
    AppController& c = core.make();
    auto starting = c.start();
    spin([&] { return c.route() == AppRoute::login; });
    auto login =
        c.login(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("member1"), QStringLiteral("pass"), false, {});
    spin([&] { return c.link() != nullptr; });
  }
  // The start's and the login's steps end on the event loop and the fake clock.
  void spin(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      QCoreApplication::processEvents();
      time.run_due();
    }
  }
  QTemporaryDir dir;
  base::FakeTime time;
  testing::MemoryBox box;
  testing::WiredController core{time, time, box, dir.path()};
  WorldPtr world = bench::largeWorld();
};

// Made on first use; let go of before the application object, so what the session left in flight ends.
std::unique_ptr<Bench>& held() {
  static std::unique_ptr<Bench> b;
  return b;
}

Bench& bench() {
  if (!held())
    held() = std::make_unique<Bench>();
  return *held();
}

ServerMsg newMessage() {
  Message m;
  m.id = qint64(bench::kChannels) * bench::kMessages + 1;
  m.channelId = bench::kChannels / 2 + 1;
  m.authorId = 5;
  m.author = QStringLiteral("member5");
  m.content = QStringLiteral("a new message in the middle channel");
  return ServerMsg(ServerMsgNew{m});
}

void BM_WorldModelUpdateOnly(benchmark::State& state) {
  Bench& b = bench();
  WorldModel& model = b.core.controller->worldModel();
  const ServerMsg frame = newMessage();
  for (auto _ : state) {
    model._set(b.world);
    model.onMessage(frame);
  }
}
BENCHMARK(BM_WorldModelUpdateOnly)->Unit(benchmark::kMicrosecond);

void BM_MsgNewThroughController(benchmark::State& state) {
  Bench& b = bench();
  AppController& c = *b.core.controller;
  TovrinConnection* link = c.link();
  if (!link) {
    const QString why = c.loginMessage() ? (*c.loginMessage())(c.texts()) : QStringLiteral("no line");
    state.SkipWithError(("the login opened no session: " + why).toStdString().c_str());
    return;
  }
  WorldModel& model = c.worldModel();
  const ServerFrame frame = std::make_shared<const ServerMsg>(newMessage());
  for (auto _ : state) {
    model._set(b.world);
    emit link->message(frame);
  }
}
BENCHMARK(BM_MsgNewThroughController)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovrin::app

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  tovrin::bench::runBenchmarks(argc, argv);
  tovrin::app::held().reset();
  return 0;
}
