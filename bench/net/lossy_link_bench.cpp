// Voice over a lossy link: the speaking side sits in the far namespace of the network lab, behind
// one link with delay, jitter and loss each way; the server and the listener sit in the near one.
// For each link profile, in one run: our client on the local server's own WebSocket rooms, two of
// LiveKit's browser clients (Chromium) on a real livekit-server, and our client on that same
// server. All speak the same speech-like sound (bench/net/voice_source.h) and are measured alike:
// mouth to ear (an onset at the speaker's microphone, seen on mic_src's monitor, to its onset at
// the listener's sink monitor), and over 20 s of speech, what the listener heard against what was
// said (bench/net/ear.h): the longest gap, the longest run of concealed frames and their share.
// The browser also reports what its own jitter buffer concealed. Needs root (network namespaces)
// and the harness's sound server.
//
// TOVRIN_BENCH_SMOKE=1: one profile and a few rounds, to show that figures come out.
// TOVRIN_NETLAB_SHAPE=delay,jitter,loss (ms one way, ms, % each way) adds a profile.
// TOVRIN_BENCH_KEEP=DIR keeps what was said and heard in each case (DIR/<profile>_<column>.mouth, .ear).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QProcess>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "app/tests/voice_call/call_client.h"
#include "bench/net/ear.h"
#include "bench/net/voice_source.h"
#include "bench/support/measures.h"
#include "tests/netlab/net_lab.h"
#include "tests/support/browser_peer.h"
#include "tests/support/livekit_server.h"
#include "tests/support/livekit_token.h"

using namespace tovrin::app;
using namespace tovrin::app::testing;
using tovrin::bench::quantile;
using tovrin::bench::VoiceLike;
using tovrin::room::audio::testing::PulseModule;
using tovrin::room::audio::testing::Recorder;
using tovrin::room::audio::testing::TonePlayer;
using tovrin::testing::BrowserPeer;
using tovrin::testing::DevServer;
using tovrin::testing::joinToken;
using tovrin::testing::LiveKitServer;
using tovrin::testing::NetLab;

namespace {

NetLab* lab = nullptr;
std::string labMissing;
bool devicesLoaded = false;

bool smoke() {
  const char* s = std::getenv("TOVRIN_BENCH_SMOKE");
  return s && std::string(s) == "1";
}

struct LinkProfile {
  const char* name;
  NetLab::Shape shape;
};
// 40 ms round trip is 20 ms each way; ±10 ms of jitter each way.
const LinkProfile kProfiles[] = {
    {"clean", {0, 0, 0}},
    {"loss3_rtt40_jitter10", {20, 10, 3}},
    {"loss10_rtt40_jitter10", {20, 10, 10}},
};

enum class Column { ownRooms, browsers, ourLiveKit };

QStringList toQt(const std::vector<std::string>& v) {
  QStringList out;
  for (const std::string& s : v) {
    out << QString::fromStdString(s);
  }
  return out;
}

/// The far side's own client, a voice_peer process in the far namespace.
class FarClient {
 public:
  bool start(const QUrl& server) {
    QStringList command = toQt(lab->wrapper(NetLab::Side::far));
    command << QString::fromUtf8(TOVRIN_VOICE_PEER) << server.toString() << "ann"
            << "lounge"
            << "virtual_mic"
            << "test_sink";
    process_.setProgram(command.takeFirst());
    process_.setArguments(command);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    return process_.waitForStarted(10000) &&
           within(90000, [&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }) &&
           process_.readLine().startsWith("joined");
  }
  ~FarClient() {
    if (process_.state() != QProcess::NotRunning) {
      process_.closeWriteChannel();
      if (!process_.waitForFinished(20000)) {
        process_.kill();
        process_.waitForFinished(5000);
      }
    }
  }

 private:
  QProcess process_;
};

struct Concealment {
  double concealed = 0;
  double received = 0;
  double events = 0;
};

std::optional<Concealment> browserStats(BrowserPeer& peer) {
  peer.events("stats", true);
  peer.events("stats-done", true);
  peer.send({{"cmd", "stats"}});
  if (!peer.waitFor([](const QJsonObject& e) { return e["event"] == "stats-done"; }, 10000)) {
    return std::nullopt;
  }
  const auto stats = peer.events("stats");
  if (stats.isEmpty()) {
    return std::nullopt;
  }
  const QJsonObject& s = stats.last();
  return Concealment{s["concealedSamples"].toDouble(), s["totalSamplesReceived"].toDouble(),
                     s["concealmentEvents"].toDouble()};
}

void BM_VoiceOverALossyLink(benchmark::State& state, Column column, LinkProfile profile) {
  if (!lab) {
    state.SkipWithError(labMissing.c_str());
    return;
  }
  if (!devicesLoaded) {
    state.SkipWithError("no sound server: start scripts/harness.sh first");
    return;
  }
  if (!lab->shape(profile.shape)) {
    state.SkipWithError(lab->error().c_str());
    return;
  }

  // The servers, in the near namespace; the far side reaches the local server's loopback port
  // through a forwarder pair across the link.
  std::unique_ptr<LiveKitServer> livekit;
  if (column != Column::ownRooms) {
    livekit = std::make_unique<LiveKitServer>();
    livekit->setAddress(QString::fromLatin1(NetLab::kNearIp));
    if (!livekit->start()) {
      state.SkipWithError(("livekit-server: " + livekit->error()).toStdString().c_str());
      return;
    }
  }
  QStringList serverArgs{"--demo"};
  QStringList serverEnv{"TOVRIN_DEMO_PASSWORD=" + kPassword};
  if (column == Column::ourLiveKit) {
    serverArgs << "--media-url" << livekit->url() << "--room-key" << livekit->key();
    serverEnv << "TOVRIN_ROOM_SECRET=" + QString::fromLatin1(livekit->secret());
  }
  std::unique_ptr<DevServer> server;
  std::unique_ptr<FarClient> far;
  std::unique_ptr<CallClient> near;
  std::unique_ptr<BrowserPeer> farPeer;
  std::unique_ptr<BrowserPeer> nearPeer;
  if (column != Column::browsers) {
    server = std::make_unique<DevServer>(serverArgs, serverEnv);
    if (!server->start()) {
      state.SkipWithError("tovrin-devserver did not start");
      return;
    }
    const std::string port = std::to_string(server->port());
    if (!lab->forward(NetLab::Side::near, std::string(NetLab::kNearIp) + ":" + port, "127.0.0.1:" + port) ||
        !lab->forward(NetLab::Side::far, "127.0.0.1:" + port, std::string(NetLab::kNearIp) + ":" + port)) {
      state.SkipWithError(lab->error().c_str());
      return;
    }
    near = std::make_unique<CallClient>(server->url(), devicesOf("bench_net_quiet", "bench_net_ear"));
    far = std::make_unique<FarClient>();
    if (!near->login("bob") || !near->joinCall("lounge") || !far->start(server->url())) {
      state.SkipWithError("call not set up");
      return;
    }
  } else {
    if (const QString why = BrowserPeer::missing(); !why.isEmpty()) {
      state.SkipWithError(why.toStdString().c_str());
      return;
    }
    farPeer = std::make_unique<BrowserPeer>();
    nearPeer = std::make_unique<BrowserPeer>();
    const auto joined = [](const QJsonObject& e) { return e["event"] == "joined"; };
    if (!farPeer->start(toQt(lab->wrapper(NetLab::Side::far)),
                        {"TOVRIN_PEER_AUDIO=pulse", "PULSE_SOURCE=virtual_mic", "PULSE_SINK=test_sink"}) ||
        !nearPeer->start({}, {"TOVRIN_PEER_AUDIO=pulse", "PULSE_SOURCE=bench_net_quiet", "PULSE_SINK=bench_net_ear"})) {
      state.SkipWithError("browser peer did not start");
      return;
    }
    nearPeer->send({{"cmd", "join"}, {"url", livekit->url()}, {"token", joinToken(*livekit, "bench", "bob")}});
    farPeer->send({{"cmd", "join"}, {"url", livekit->url()}, {"token", joinToken(*livekit, "bench", "ann")}});
    if (!nearPeer->waitFor(joined) || !farPeer->waitFor(joined)) {
      state.SkipWithError(("browsers did not join: " + farPeer->errors() + nearPeer->errors()).toStdString().c_str());
      return;
    }
    farPeer->send({{"cmd", "mic"}});
  }

  // Each onset starts at a syllable's start, so that it is sharp and alike in every round.
  TonePlayer voice("mic_src", 0.0, TonePlayer::kPromptMs,
                   [] { return [speech = VoiceLike()]() mutable { return speech.next(); }; });
  Recorder atMouth("mic_src.monitor");
  Recorder atEar("bench_net_ear.monitor");
  if (!voice.ok() || !atMouth.ok() || !atEar.ok()) {
    state.SkipWithError("no sound player or recorder");
    return;
  }
  // Silence is not sent: wait until the voice gets through once.
  voice.setPeak(0.25);
  atEar.clear();
  if (!within(60000, [&] { return atEar.onset(0.05).has_value(); })) {
    // How loud the ear got tells a sound that never came from one that came too quietly.
    const QString why = QStringLiteral("no audio through the call (the ear's loudest 10 ms: %1 dBFS)")
                            .arg(atEar.loudestDb(), 0, 'f', 1) +
                        (server ? QStringLiteral("; the local server said: ") + server->errorText().right(1500) : "");
    state.SkipWithError(why.toStdString().c_str());
    return;
  }

  const int rounds = smoke() ? 3 : 20;
  std::vector<double> ms;
  int lostRounds = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      voice.setPeak(0.0);
      pump(400);
      atMouth.clear();
      atEar.clear();
      voice.setPeak(0.25);
      within(3000, [&] { return atMouth.onset(0.05) && atEar.onset(0.05); });
      const auto mouth = atMouth.onset(0.05);
      const auto ear = atEar.onset(0.05);
      if (!mouth || !ear) {
        ++lostRounds;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(*ear - *mouth).count());
    }
    state.SetIterationTime(ms.empty() ? 0 : quantile(ms, 0.5) / 1000.0);
  }
  // Speech without a break, heard against what was said, and what the browser concealed meanwhile.
  voice.setPeak(0.25);
  pump(1000);
  const auto before = nearPeer ? browserStats(*nearPeer) : std::nullopt;
  atMouth.clear();
  atEar.clear();
  pump(smoke() ? 2000 : 20000);
  // TOVRIN_BENCH_KEEP=DIR: both recordings of each case, raw 48 kHz mono, to check a figure by ear.
  if (const char* keep = std::getenv("TOVRIN_BENCH_KEEP")) {
    const std::string base = std::string(keep) + "/" + profile.name + "_" + std::to_string(static_cast<int>(column));
    for (const auto& [name, rec] : {std::pair{".mouth", &atMouth}, std::pair{".ear", &atEar}}) {
      const std::vector<std::int16_t> samples = rec->last(rec->size());
      if (FILE* f = std::fopen((base + name).c_str(), "wb")) {
        std::fwrite(samples.data(), sizeof(std::int16_t), samples.size(), f);
        std::fclose(f);
      }
    }
  }
  const tovrin::bench::Hearing heard = tovrin::bench::hearingOf(atMouth.last(atMouth.size()), atEar.last(atEar.size()));
  const auto after = nearPeer ? browserStats(*nearPeer) : std::nullopt;

  if (ms.empty()) {
    state.SkipWithError("onset never seen");
    return;
  }
  state.counters["m2e_median_ms"] = quantile(ms, 0.5);
  state.counters["m2e_p90_ms"] = quantile(ms, 0.9);
  state.counters["m2e_max_ms"] = quantile(ms, 1.0);
  state.counters["onsets_unseen"] = lostRounds;
  state.counters["longest_gap_ms"] = heard.longestGapMs;
  state.counters["longest_concealed_ms"] = heard.longestConcealedMs;
  state.counters["concealed_pct"] = heard.concealedPct;
  state.counters["judged_s"] = heard.judgedSeconds;
  // The browser's own count, beside the one from the sound: its share, and its mean run.
  if (before && after && after->received > before->received) {
    state.counters["own_concealed_pct"] =
        100.0 * (after->concealed - before->concealed) / (after->received - before->received);
    const double events = after->events - before->events;
    state.counters["own_conceal_events"] = events;
    state.counters["own_mean_run_ms"] = events > 0 ? (after->concealed - before->concealed) / events / 48.0 : 0;
  }
  state.SetLabel(profile.name);
}

}  // namespace

int main(int argc, char** argv) {
  // The lab first, and this process into its near side before any thread starts: every socket
  // it opens later, and every program it starts, is then inside.
  static NetLab theLab;
  labMissing = theLab.upAndEnter(NetLab::Side::near);
  lab = labMissing.empty() ? &theLab : nullptr;
  QCoreApplication app(argc, argv);
  // The listener's devices, once for the run, before the process opens its device list.
  PulseModule speaker("module-null-sink sink_name=bench_net_ear");
  PulseModule quiet("module-null-source source_name=bench_net_quiet");
  devicesLoaded = speaker.ok() && quiet.ok();
  const std::pair<const char*, Column> columns[] = {
      {"own_rooms", Column::ownRooms}, {"browsers_livekit", Column::browsers}, {"ours_livekit", Column::ourLiveKit}};
  std::vector<LinkProfile> profiles(std::begin(kProfiles), std::end(kProfiles));
  // TOVRIN_NETLAB_SHAPE=delay,jitter,loss: one more profile of one's own.
  static std::string custom;
  if (const char* shape = std::getenv("TOVRIN_NETLAB_SHAPE")) {
    LinkProfile p{"", {}};
    if (std::sscanf(shape, "%d,%d,%d", &p.shape.delayMs, &p.shape.jitterMs, &p.shape.lossPct) == 3) {
      custom = std::string("custom_") + std::to_string(p.shape.delayMs) + "_" + std::to_string(p.shape.jitterMs) + "_" +
               std::to_string(p.shape.lossPct);
      p.name = custom.c_str();
      profiles.push_back(p);
    }
  }
  for (const LinkProfile& profile : profiles) {
    if (smoke() && profile.shape.lossPct != 3) {
      continue;
    }
    for (const auto& [name, column] : columns) {
      benchmark::RegisterBenchmark((std::string("BM_VoiceOverALossyLink/") + profile.name + "/" + name).c_str(),
                                   BM_VoiceOverALossyLink, column, profile)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  theLab.down();
  return 0;
}
