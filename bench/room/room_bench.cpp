// Loopback latency through the room server, and the server's CPU for one publisher and ten
// viewers. Everything runs in one process on one event loop, as a first-order figure. Units go
// no faster than the server lets one connection send, as a real stream does: faster, it drops
// them as a flood.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "room/client/room.h"
#include "room/server/room_server.h"
#include "room/token.h"

using namespace tovrin::room;

namespace {

const QByteArray kSecret = "bench-secret";

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "room_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

template <typename Pred>
bool pump(Pred done, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Holds the units of one sender under the server's input budget: each wait returns no sooner
// than the bytes sent since the last one may go, with a quarter of the budget to spare.
class Pacer {
 public:
  Pacer() { clock_.start(); }
  void wait(qsizetype bytes) {
    const auto spacing = static_cast<qint64>(static_cast<double>(bytes) * 1e9 / (kInputBytesPerSecond * 0.75));
    pump([&] { return clock_.nsecsElapsed() >= next_; }, 1000);
    next_ = std::max(next_, clock_.nsecsElapsed()) + spacing;
  }

 private:
  QElapsedTimer clock_;
  qint64 next_ = 0;
};

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> result;
  auto done = task.then([&](T v) { result = std::move(v); });
  pump([&] { return result.has_value(); });
  return result.value_or(T{});
}

QString token(const QString& identity) {
  TokenClaims c;
  c.issuer = "bench";
  c.identity = identity;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
  c.video.room = "bench";
  c.video.roomJoin = c.video.canPublish = c.video.canSubscribe = c.video.canPublishData = true;
  return mint_token(c, kSecret);
}

struct Setup {
  std::unique_ptr<RoomServer> server;
  std::unique_ptr<Room> publisher;
  std::vector<std::unique_ptr<Room>> viewers;
  QString url;
  explicit Setup(int viewerCount) {
    app();
    server = std::make_unique<RoomServer>(RoomServerConfig{"bench", kSecret, {}, 1});
    server->listen(QHostAddress::LocalHost, 0);
    url = QStringLiteral("ws://127.0.0.1:%1").arg(server->port());
    publisher = std::make_unique<Room>();
    run(publisher->connect(url, token("pub")));
    for (int i = 0; i < viewerCount; ++i) {
      viewers.push_back(std::make_unique<Room>());
      run(viewers.back()->connect(url, token(QStringLiteral("v%1").arg(i))));
    }
  }
};

void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty())
    return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// A 1080p screen share whose units the one viewer counts in `received`, once it is subscribed.
std::shared_ptr<EncodedVideoSource> publishCounted(Setup& s, int& received) {
  QObject::connect(s.viewers[0].get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame&) { ++received; });
  });
  auto source = std::make_shared<EncodedVideoSource>(1920, 1080);
  run(s.publisher->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264}));
  pump([&] {
    auto list = s.viewers[0]->remoteParticipants();
    return !list.isEmpty() && !list[0]->trackPublications().isEmpty() && list[0]->trackPublications()[0]->subscribed();
  });
  return source;
}

// A unit as the encoder hands it on: behind room for the room client's header.
tovrin::media::SharedBytes encodedBytes(std::size_t size) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(tovrin::media::kHeaderRoom + size, std::uint8_t{0x42});
  return tovrin::media::SharedBytes::behindRoom(std::move(buffer), tovrin::media::kHeaderRoom);
}

// One 60 KiB unit through the room, from capture to the viewer's count; in ms, or none when it
// never came.
template <typename Source>
std::optional<double> relayOneUnit(Source& source, const tovrin::media::SharedBytes& bytes, std::uint32_t ts,
                                   const int& received) {
  QElapsedTimer t;
  t.start();
  const int want = received + 1;
  source.captureEncodedFrame({bytes, ts, tovrin::media::VideoCodec::H264, false});
  if (!pump([&] { return received >= want; })) {
    return std::nullopt;
  }
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

void BM_EncodedUnitLatency(benchmark::State& state) {
  Setup s(1);
  int received = 0;
  auto source = publishCounted(s, received);
  const auto bytes = encodedBytes(60 * 1024);
  std::vector<double> ms;
  std::uint32_t ts = 0;
  Pacer pacer;
  // The figures are the counters; the time per iteration is mostly the pacer's.
  for (auto _ : state) {
    pacer.wait(static_cast<qsizetype>(bytes->size()));
    const auto unit = relayOneUnit(*source, bytes, ts += 3000, received);
    if (!unit) {
      state.SkipWithError("a unit never reached the viewer");
      return;
    }
    ms.push_back(*unit);
  }
  percentiles(state, ms);
}
BENCHMARK(BM_EncodedUnitLatency)->Unit(benchmark::kMillisecond);

void BM_OpusFrameLatency(benchmark::State& state) {
  Setup s(1);
  int received = 0;
  QObject::connect(s.viewers[0].get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&](const PcmFrame&) { ++received; });
  });
  auto source = std::make_shared<AudioSource>(48000, 2);
  run(s.publisher->publishAudio(source, {"game-audio", TrackSource::ScreenShareAudio}));
  pump([&] {
    auto list = s.viewers[0]->remoteParticipants();
    return !list.isEmpty() && !list[0]->trackPublications().isEmpty() && list[0]->trackPublications()[0]->subscribed();
  });
  std::vector<std::int16_t> pcm(960 * 2, 1000);
  std::vector<double> ms;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    const int want = received + 1;
    source->captureFrame(pcm.data(), 960);  // one 20 ms packet
    if (!pump([&] { return received >= want; })) {
      state.SkipWithError("a packet never reached the listener");
      return;
    }
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  percentiles(state, ms);
}
BENCHMARK(BM_OpusFrameLatency)->Unit(benchmark::kMillisecond);

// The least a relay over Qt WebSockets costs: a server that hands each binary message of one
// socket to the other, nothing read or checked. Its sockets get the options the room server's get
// and, as the room's, write each message at once instead of on the loop's next turn.
class BareRelay {
 public:
  BareRelay() {
    tcp_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&tcp_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = tcp_.nextPendingConnection()) {
        prepare_room_socket(*s);
        server_.handleConnection(s);
      }
    });
    QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
      while (QWebSocket* s = server_.nextPendingConnection()) {
        s->setParent(&server_);  // the server hands its sockets over unowned
        peers_.push_back(s);
        QObject::connect(s, &QWebSocket::binaryMessageReceived, [this, s](const QByteArray& m) {
          for (QWebSocket* p : peers_) {
            if (p != s) {
              p->sendBinaryMessage(m);
              p->flush();
            }
          }
        });
      }
    });
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1").arg(tcp_.serverPort()));
    QObject::connect(&viewer_, &QWebSocket::binaryMessageReceived, [this](const QByteArray&) { ++received; });
    sender_.open(url);
    viewer_.open(url);
    pump([&] {
      return sender_.state() == QAbstractSocket::ConnectedState && viewer_.state() == QAbstractSocket::ConnectedState &&
             peers_.size() == 2;
    });
  }
  void send(const QByteArray& message) {
    sender_.sendBinaryMessage(message);
    sender_.flush();
  }
  int received = 0;

 private:
  QTcpServer tcp_;
  QWebSocketServer server_{QStringLiteral("bare"), QWebSocketServer::NonSecureMode};
  std::vector<QWebSocket*> peers_;
  QWebSocket sender_;
  QWebSocket viewer_;
};

// A 60 KiB unit through the room (source, server, subscriber) and, in the same rounds, the same
// bytes through the bare relay, which of the two goes first changing every round; the counters
// give both and their ratios.
void BM_RelayOf60KiBAgainstBareWebSocket(benchmark::State& state) {
  Setup s(1);
  int received = 0;
  auto source = publishCounted(s, received);
  BareRelay bare;
  const auto bytes = encodedBytes(60 * 1024);
  const QByteArray message(static_cast<qsizetype>(bytes->size() + MediaHeader::kSize), 0x42);
  std::vector<double> room_ms;
  std::vector<double> bare_ms;
  std::uint32_t ts = 0;
  Pacer pacer;
  const auto viaRoom = [&]() -> bool {
    const auto unit = relayOneUnit(*source, bytes, ts += 3000, received);
    if (unit) {
      room_ms.push_back(*unit);
    }
    return unit.has_value();
  };
  const auto viaBare = [&]() -> bool {
    QElapsedTimer t;
    t.start();
    const int want = bare.received + 1;
    bare.send(message);
    if (!pump([&] { return bare.received >= want; })) {
      return false;
    }
    bare_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    return true;
  };
  bool roomFirst = true;
  for (auto _ : state) {
    pacer.wait(message.size());
    const bool ok = roomFirst ? viaRoom() && viaBare() : viaBare() && viaRoom();
    if (!ok) {
      state.SkipWithError("a unit never reached the viewer");
      return;
    }
    roomFirst = !roomFirst;
  }
  if (room_ms.empty()) {
    return;
  }
  std::sort(room_ms.begin(), room_ms.end());
  std::sort(bare_ms.begin(), bare_ms.end());
  const auto at = [](const std::vector<double>& v, double p) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  state.counters["room_median_ms"] = at(room_ms, 0.5);
  state.counters["room_p99_ms"] = at(room_ms, 0.99);
  state.counters["bare_median_ms"] = at(bare_ms, 0.5);
  state.counters["bare_p99_ms"] = at(bare_ms, 0.99);
  state.counters["median_ratio"] = at(room_ms, 0.5) / at(bare_ms, 0.5);
  state.counters["p99_ratio"] = at(room_ms, 0.99) / at(bare_ms, 0.99);
}
BENCHMARK(BM_RelayOf60KiBAgainstBareWebSocket)->Unit(benchmark::kMillisecond);

// One second of 6 Mbit/s video at 30 units per second, fanned out to ten viewers; the process CPU
// time covers the server and all eleven clients.
void BM_FanOutOneToTen(benchmark::State& state) {
  Setup s(10);
  int received = 0;
  for (auto& v : s.viewers) {
    QObject::connect(v.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
      QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame&) { ++received; });
    });
  }
  auto source = std::make_shared<EncodedVideoSource>(1920, 1080);
  run(s.publisher->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264}));
  pump([&] {
    return std::all_of(s.viewers.begin(), s.viewers.end(), [](const auto& v) {
      auto list = v->remoteParticipants();
      return !list.isEmpty() && !list[0]->trackPublications().isEmpty() &&
             list[0]->trackPublications()[0]->subscribed();
    });
  });
  const auto bytes = encodedBytes(6'000'000 / 8 / 30);
  std::uint32_t ts = 0;
  Pacer pacer;
  for (auto _ : state) {
    state.PauseTiming();
    pacer.wait(static_cast<qsizetype>(bytes->size()) * 30);
    state.ResumeTiming();
    const int want = received + 30 * 10;
    for (int i = 0; i < 30; ++i) {
      source->captureEncodedFrame({bytes, ts += 3000, tovrin::media::VideoCodec::H264, i == 0});
    }
    if (!pump([&] { return received >= want; })) {
      state.SkipWithError("units never reached every viewer");
      return;
    }
  }
}
BENCHMARK(BM_FanOutOneToTen)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
