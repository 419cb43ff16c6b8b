// Mouth to ear through a room on this machine: a tone's onset at A's microphone (what
// virtual_mic records, seen on mic_src's monitor) to its onset at B's speaker monitor. Needs
// the harness's private sound server (scripts/harness.sh).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "room/audio/audio_engine.h"
#include "room/audio/room_audio.h"
#include "room/audio/tests/pulse_fixture.h"
#include "room/server/room_server.h"
#include "room/token.h"

using namespace tovrin::room;
using namespace tovrin::room::audio;
using namespace tovrin::room::audio::testing;

namespace {

// token() signs with this and the server in BM_MouthToEar is given the same value; the two must
// match for join() to succeed.
const QByteArray kSecret = "bench-secret-for-voice";

// Waits with the event loop running, so queued Qt work on this thread goes on during the pause.
void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

bool waitUntil(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

QString token(const QString& identity) {
  TokenClaims c;
  c.issuer = "devkey";
  c.identity = identity;
  // Valid from 5 seconds ago, so the token is already in force when it is used.
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
  c.video.room = "voice-bench";
  c.video.roomJoin = true;
  c.video.canPublish = true;
  c.video.canSubscribe = true;
  return mint_token(c, kSecret);
}

// RoomAudio is built on bare pointers to the other two, so it stands last: members are destroyed
// in reverse order, audio first.
struct Side {
  std::unique_ptr<AudioEngine> engine;
  std::unique_ptr<Room> room;
  std::unique_ptr<RoomAudio> audio;
};

// Builds engine, room and audio in that order and stops at the first failure; what was made so far
// stays in side and is released with it.
bool join(Side& side, const QString& url, const QString& identity, const char* in, const char* out) {
  AudioEngineConfig config;
  config.inputDevice = in;
  config.outputDevice = out;
  auto engine = AudioEngine::start(config, nullptr);
  if (!engine.ok()) {
    return false;
  }
  side.engine = std::move(engine).value();
  side.room = std::make_unique<Room>();
  // Tells a connect still under way from its result, which is empty on success and holds other
  // text on failure.
  QString error = "pending";
  auto task = side.room->connect(url, token(identity)).then([&](QString e) { error = e; });
  if (!waitUntil([&] { return error != "pending"; }) || !error.isEmpty()) {
    return false;
  }
  side.audio = std::make_unique<RoomAudio>(side.room.get(), side.engine.get());
  return true;
}

void BM_MouthToEar(benchmark::State& state) {
  // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these are
  // static like the application itself.
  static int argc = 1;
  static char name[] = "audio_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);

  // Declared before the two sides, so these modules outlive the engines that use their devices. B
  // gets a silent microphone and a sink of its own, apart from the sink A plays to.
  PulseModule speaker("module-null-sink sink_name=bench_spk_b");
  PulseModule quiet("module-null-source source_name=bench_quiet");
  if (!speaker.ok() || !quiet.ok()) {
    state.SkipWithError("no sound server: start scripts/harness.sh first");
    return;
  }
  RoomServer server(RoomServerConfig{"devkey", kSecret, {}, 7});
  if (!server.listen(QHostAddress::LocalHost, 0)) {
    state.SkipWithError("room server did not listen");
    return;
  }
  const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(server.port());
  // Starts at peak 0; the measuring loop raises and lowers the peak.
  TonePlayer tone("mic_src", 0.0, TonePlayer::kPromptMs);
  Recorder atMouth("mic_src.monitor");
  Recorder atEar("bench_spk_b.monitor");
  Side a;
  Side b;
  if (!tone.ok() || !atMouth.ok() || !atEar.ok() || !join(a, url, "ann", "virtual_mic", "test_sink") ||
      !join(b, url, "bob", "bench_quiet", "bench_spk_b")) {
    state.SkipWithError("call not set up");
    return;
  }
  bool published = false;
  auto task = a.audio->publishMicrophone(false).then([&](PublishResult r) { published = r.error.isEmpty(); });
  // Silence is not sent (DTX): wait for both streams to run, since fresh null sinks start late.
  if (!waitUntil([&] {
        return published && b.audio->levels("ann") && a.engine->counters().captured > 100 &&
               b.engine->counters().rendered > 100;
      })) {
    state.SkipWithError("no audio through the call");
    return;
  }

  std::vector<double> ms;
  for (auto _ : state) {
    tone.setPeak(0.0);
    pump(250);
    // Cleared after 250 ms of silence, so the previous round's tone has had time to leave both
    // recordings and is not taken for the new onset.
    atMouth.clear();
    atEar.clear();
    tone.setPeak(0.25);
    // The tone has these 250 ms to reach both recorders; if either onset is missing afterwards,
    // the run ends with an error.
    pump(250);
    const auto mouth = atMouth.onset(0.05);
    const auto ear = atEar.onset(0.05);
    if (!mouth || !ear) {
      state.SkipWithError("tone onset not seen");
      break;
    }
    const double seconds = std::chrono::duration<double>(*ear - *mouth).count();
    // The reported time is held at 0 or above, while ms keeps the sign: a gap of -0.002 s is
    // reported as 0 and stored as -2.
    state.SetIterationTime(std::max(seconds, 0.0));
    ms.push_back(seconds * 1000.0);
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    // With 20 rounds the median is ms[10], the upper of the two middle values, and p99 is ms[19],
    // the slowest round.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["underruns"] = static_cast<double>(b.audio->levels("ann")->underruns);
  }
  // Both RoomAudio objects go first, while the rooms and engines they point to still exist.
  b.audio.reset();
  a.audio.reset();
  b.room->disconnect();
  a.room->disconnect();
}
// Manual time counts the gap between the onsets and leaves out the 500 ms of pumping in each
// round.
BENCHMARK(BM_MouthToEar)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
