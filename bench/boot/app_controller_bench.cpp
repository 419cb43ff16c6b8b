// One msg_new through the controller's whole frame handler (world model, mutes, notices, typing,
// unread, mentions) on the large World, next to the world model's update alone: the difference
// is what the controller adds to every message.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/boot/app_controller.h"
#include "app/boot/controller_frames.h"
#include "app/settings/secure_secret_box.h"
#include "app/state/world_model.h"
#include "app/tests/support/wired_controller.h"
#include "base/fake_time.h"
#include "bench/boot/large_world.h"
#include "bench/support/run_benchmarks.h"

namespace tovrin::app {
namespace {

// The benchmark never starts the controller, so nothing reads or writes a session.
class NoBox final : public SecureSecretBox {
 public:
  QCoro::Task<base::Result<std::optional<QString>>> read(QString) override {
    co_return base::Error{"unused", "no secret storage in the benchmark"};
  }
  QCoro::Task<base::Result<void>> write(QString, QString) override {
    co_return base::Error{"unused", "no secret storage in the benchmark"};
  }
};

/// A controller with no session, holding the large World.
struct Bench {
  QTemporaryDir dir;
  base::FakeTime time;
  NoBox box;
  testing::WiredController core{time, time, box, dir.path()};
  AppController& controller = core.make();
  WorldPtr world = bench::largeWorld();
};

Bench& bench() {
  static Bench b;
  return b;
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
  WorldModel& model = b.controller.worldModel();
  const ServerMsg frame = newMessage();
  for (auto _ : state) {
    model._set(b.world);
    model.onMessage(frame);
  }
}
BENCHMARK(BM_WorldModelUpdateOnly)->Unit(benchmark::kMicrosecond);

void BM_MsgNewThroughController(benchmark::State& state) {
  Bench& b = bench();
  WorldModel& model = b.controller.worldModel();
  ControllerFrames frames(b.controller, nullptr, nullptr, nullptr);
  const ServerMsg frame = newMessage();
  for (auto _ : state) {
    model._set(b.world);
    frames.handle(frame);
  }
}
BENCHMARK(BM_MsgNewThroughController)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovrin::app

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  tovrin::bench::runBenchmarks(argc, argv);
  return 0;
}
