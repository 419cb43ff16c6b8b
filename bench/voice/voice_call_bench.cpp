// Mouth to ear through two application voice sessions, on the local server's own rooms and on a
// real livekit-server on loopback: a tone's onset at A's microphone (what virtual_mic records,
// seen on mic_src's monitor) to its onset at B's speaker monitor. A's audio runs through the
// native capture chain, B's through the native render chain, as in the program (and, for
// comparison, without the chains: then, as in the program with its chains switched off, A's
// microphone goes through the room layer's own noise suppression and gain control instead, and
// B's mix reaches the speaker without the render hook). And the click on a voice channel to the first sound of the one
// already speaking there. Needs the harness's private sound server (scripts/harness.sh).
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <vector>

#include "app/tests/voice_call/call_client.h"
#include "app/tests/voice_call/call_servers.h"
#include "app/voice/voice_startup.h"

using namespace tovrin::app;
using namespace tovrin::app::testing;
using tovrin::room::audio::testing::PulseModule;
using tovrin::room::audio::testing::Recorder;
using tovrin::room::audio::testing::TonePlayer;
using tovrin::testing::LiveKitServer;

namespace {

void startApp() {
  static int argc = 1;
  static char name[] = "voice_call_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// The servers of one medium, started; false (the state skipped) when they cannot be. A missing
// livekit-server fails the run under CI, as a LiveKit test does.
bool startServers(benchmark::State& state, CallServers& servers) {
  state.SetLabel(mediaName(servers.media()));
  if (const QString why = servers.missing(); !why.isEmpty()) {
    if (LiveKitServer::mustRun()) {
      std::fprintf(stderr, "%s\n", qPrintable(why));
      std::exit(1);
    }
    static std::string text;
    text = why.toStdString();
    state.SkipWithError(text.c_str());
    return false;
  }
  if (!servers.start()) {
    static std::string text;
    text = ("the servers did not start: " + servers.error()).toStdString();
    state.SkipWithError(text.c_str());
    return false;
  }
  return true;
}

Media mediumOf(std::int64_t arg) {
  return arg != 0 ? Media::livekit : Media::relay;
}

void BM_MouthToEarThroughTwoSessions(benchmark::State& state) {
  startApp();
  PulseModule speaker("module-null-sink sink_name=bench_spk_b");
  PulseModule quiet("module-null-source source_name=bench_quiet");
  if (!speaker.ok() || !quiet.ok()) {
    state.SkipWithError("no sound server: start scripts/harness.sh first");
    return;
  }
  CallServers server(mediumOf(state.range(1)));
  if (!startServers(state, server)) {
    return;
  }
  const VoiceStart& native = nativeVoice();
  // A takes the capture side of the library, B the render side: each chain serves one engine.
  tovrin::room::audio::NativeAudioHooks captureHooks = native.kit.audioHooks;
  captureHooks.renderInitialize = nullptr;
  captureHooks.renderInstalled = nullptr;
  captureHooks.renderProcess = nullptr;
  tovrin::room::audio::NativeAudioHooks renderHooks = native.kit.audioHooks;
  renderHooks.captureInitialize = nullptr;
  renderHooks.captureInstalled = nullptr;
  renderHooks.captureProcess = nullptr;

  TonePlayer tone("mic_src", 0.0, TonePlayer::kPromptMs);
  Recorder atMouth("mic_src.monitor");
  Recorder atEar("bench_spk_b.monitor");
  const bool chains = state.range(0) != 0;
  ClientSetup speaking = devicesOf(QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
  ClientSetup hearing = devicesOf(QStringLiteral("bench_quiet"), QStringLiteral("bench_spk_b"));
  if (chains) {
    speaking.captureChain = native.kit.captureChain;
    speaking.audioHooks = captureHooks;
    hearing.renderChain = native.kit.renderChain;
    hearing.audioHooks = renderHooks;
  }
  CallClient a(server.url(), speaking);
  CallClient b(server.url(), hearing);
  if (!tone.ok() || !atMouth.ok() || !atEar.ok() || !a.login(QStringLiteral("ann")) ||
      !b.login(QStringLiteral("bob")) || !a.joinCall(QStringLiteral("lounge")) ||
      !b.joinCall(QStringLiteral("lounge"))) {
    state.SkipWithError("call not set up");
    return;
  }
  // Silence is not sent: wait until a tone gets through once, since fresh null sinks start late.
  tone.setPeak(0.25);
  atEar.clear();
  if (!within(20000, [&] { return atEar.onset(0.05).has_value(); })) {
    state.SkipWithError("no audio through the call");
    return;
  }

  std::vector<double> ms;
  for (auto _ : state) {
    tone.setPeak(0.0);
    pump(300);
    atMouth.clear();
    atEar.clear();
    tone.setPeak(0.25);
    const bool heard = within(2000, [&] { return atMouth.onset(0.05) && atEar.onset(0.05); });
    const auto mouth = atMouth.onset(0.05);
    const auto ear = atEar.onset(0.05);
    if (!heard || !mouth || !ear) {
      state.SkipWithError("tone onset not seen");
      break;
    }
    const double seconds = std::chrono::duration<double>(*ear - *mouth).count();
    state.SetIterationTime(std::max(seconds, 0.0));
    ms.push_back(seconds * 1000.0);
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["capture_chain"] = chains && native.kit.captureChain ? 1 : 0;
  state.counters["render_chain"] = chains && native.kit.renderChain ? 1 : 0;
}
// First argument 1: A's capture chain and B's render chain in, as in the program; 0: without them,
// to show what the chains add. Second: 0 the local server's own rooms, 1 LiveKit.
BENCHMARK(BM_MouthToEarThroughTwoSessions)
    ->ArgNames({"chains", "livekit"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// B, signed in, clicks on the voice channel where A already speaks: from the click to the first
// sound of A at B's speaker (A through the capture chain, as in the program). Each click is a
// fresh session's first call, as after a start.
void BM_FirstSoundAfterTheClick(benchmark::State& state) {
  startApp();
  PulseModule speaker("module-null-sink sink_name=bench_spk_b");
  PulseModule quiet("module-null-source source_name=bench_quiet");
  if (!speaker.ok() || !quiet.ok()) {
    state.SkipWithError("no sound server: start scripts/harness.sh first");
    return;
  }
  CallServers server(mediumOf(state.range(0)));
  if (!startServers(state, server)) {
    return;
  }
  const VoiceStart& native = nativeVoice();
  tovrin::room::audio::NativeAudioHooks captureHooks = native.kit.audioHooks;
  captureHooks.renderInitialize = nullptr;
  captureHooks.renderInstalled = nullptr;
  captureHooks.renderProcess = nullptr;
  ClientSetup speaking = devicesOf(QStringLiteral("virtual_mic"), QStringLiteral("test_sink"));
  speaking.captureChain = native.kit.captureChain;
  speaking.audioHooks = captureHooks;
  TonePlayer tone("mic_src", 0.25);
  Recorder atEar("bench_spk_b.monitor");
  CallClient a(server.url(), speaking);
  if (!tone.ok() || !atEar.ok() || !a.login(QStringLiteral("ann")) || !a.joinCall(QStringLiteral("lounge"))) {
    state.SkipWithError("call not set up");
    return;
  }
  // A freshly loaded null sink renders its first turn as one long block: the first stream played
  // into it comes out of its monitor about a second late, which no click should be charged with.
  // Played into once, until that comes out, it keeps time.
  {
    TonePlayer warm("bench_spk_b", 0.25);
    atEar.clear();
    if (!warm.ok() || !within(10000, [&] { return atEar.onset(0.05).has_value(); })) {
      state.SkipWithError("B's speaker does not play");
      return;
    }
  }
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<CallClient>(server.url(),
                                          devicesOf(QStringLiteral("bench_quiet"), QStringLiteral("bench_spk_b")));
    if (!b->login(QStringLiteral("bob"))) {
      state.SkipWithError("B did not sign in");
      break;
    }
    pump(300);
    atEar.clear();
    state.ResumeTiming();
    const auto clicked = std::chrono::steady_clock::now();
    b->voice()->join(b->channel(QStringLiteral("lounge")));
    const bool heard = within(10000, [&] { return atEar.onset(0.05).has_value(); });
    const auto ear = atEar.onset(0.05);
    if (!heard || !ear) {
      static std::string text;
      text = "A not heard after the click; B's call is " +
             std::string(b->call().phase() == CallPhase::connected ? "connected" : "not connected");
      state.SkipWithError(text.c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(*ear - clicked).count();
    state.SetIterationTime(std::max(seconds, 0.0));
    ms.push_back(seconds * 1000.0);
    state.PauseTiming();
    b.reset();
    within(10000, [&] {
      const auto& remotes = a.call().remotes();
      return remotes && remotes->size() == 0;
    });
    state.ResumeTiming();
  }
  if (!ms.empty()) {
    state.counters["first_ms"] = ms.front();
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_FirstSoundAfterTheClick)
    ->ArgName("livekit")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
