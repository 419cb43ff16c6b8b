// The room client on a real livekit-server on 127.0.0.1: joining, seeing each other, pings, the
// token the server refreshes, leaves and their reasons, refusals, a dropped signalling connection
// resumed and a restarted server rejoined; and which protocol a server speaks, told from its answer.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <vector>

#include "os/camera/synthetic_camera.h"
#include "room/client/camera_receiver.h"
#include "room/client/camera_track.h"
#include "room/client/room.h"
#include "room/livekit/livekit_link.h"
#include "room/livekit/signal_client.h"
#include "room/server/room_server.h"
#include "room/tests/vp8_units.h"
#include "room/token.h"
#include "room/webrtc/tests/pair.h"
#include "tests/support/dev_server.h"
#include "tests/support/livekit_server.h"
#include "tests/support/media_skip.h"

using namespace tovrin::room;
using tovrin::testing::LiveKitServer;
using tovrin::testing::spinUntil;

namespace {

template <typename T>
T run(QCoro::Task<T> task, int limitMs = 20000) {
  std::optional<T> result;
  auto done = task.then([&](T value) { result = std::move(value); });
  EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, limitMs)) << "the operation did not finish";
  return result.value_or(T{});
}

QString token(const QString& key, const QByteArray& secret, const QString& identity, const QString& room = "voice-1",
              bool publish = true) {
  TokenClaims c;
  c.issuer = key;
  c.identity = identity;
  c.name = identity.toUpper();
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
  c.video.room = room;
  c.video.roomJoin = true;
  c.video.canPublish = publish;
  c.video.canSubscribe = true;
  c.video.canPublishData = true;
  return mint_token(c, secret);
}

// The body of a JWT, read without checking it.
QJsonObject claimsOf(const QString& jwt) {
  const QList<QString> parts = jwt.split('.');
  if (parts.size() != 3) {
    return {};
  }
  return QJsonDocument::fromJson(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding)).object();
}

// Collects the room's log lines of one category while it lives.
class LogCapture {
 public:
  explicit LogCapture(const char* category) : category_(category) {
    instance_ = this;
    previous_ = qInstallMessageHandler(&LogCapture::handle);
  }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    instance_ = nullptr;
  }
  QStringList lines;

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (instance_ && context.category && QLatin1String(context.category) == QLatin1String(instance_->category_)) {
      instance_->lines << message;
    }
    if (instance_ && instance_->previous_) {
      instance_->previous_(type, context, message);
    }
  }
  static inline LogCapture* instance_ = nullptr;
  const char* category_;
  QtMessageHandler previous_ = nullptr;
};

// A connection the test can cut, as a network drop would; it notes the address each one opened.
class CuttableConnection : public RoomConnection {
 public:
  CuttableConnection(QList<QPointer<QWebSocket>>* sockets, QList<QUrl>* opened) {
    sockets->append(socket());
    QWebSocket* s = socket();
    QObject::connect(s, &QWebSocket::connected, [s, opened] { opened->append(s->requestUrl()); });
  }
};

// Feeds a source a 1 kHz tone in 10 ms pieces at the pace of real time while it lives; or, as
// `voice`, a sound that an encoder's speech detector takes for talk: a 150 Hz voice with its
// overtones whose loudness rises and falls four times a second (a steady tone it takes for none).
class ToneFeeder {
 public:
  ToneFeeder(std::shared_ptr<AudioSource> source, double amplitude, bool voice = false)
      : source_(std::move(source)), piece_(480 * static_cast<std::size_t>(source_->channels())) {
    QObject::connect(&timer_, &QTimer::timeout, [this, amplitude, voice] {
      const int channels = source_->channels();
      for (int i = 0; i < 480; ++i, ++n_) {
        const double t = 2 * std::numbers::pi * static_cast<double>(n_) / 48000.0;
        const double wave = voice ? (0.5 + 0.5 * std::sin(4 * t)) *
                                        (std::sin(150 * t) + 0.5 * std::sin(300 * t) + 0.3 * std::sin(450 * t) +
                                         0.2 * std::sin(900 * t)) /
                                        2
                                  : std::sin(1000 * t);
        const auto v = static_cast<std::int16_t>(amplitude * 32767 * wave);
        std::fill_n(piece_.begin() + i * channels, channels, v);
      }
      source_->captureFrame(piece_.data(), 480);
    });
    timer_.start(10);
  }

 private:
  std::shared_ptr<AudioSource> source_;
  std::vector<std::int16_t> piece_;
  long n_ = 0;
  QTimer timer_;
};

class RoomLiveKit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tovrin::testing::skippedFor({LiveKitServer::missing()})) {
      return;
    }
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
  }

  QString token(const QString& identity, bool publish = true) {
    return ::token(server_.key(), server_.secret(), identity, "voice-1", publish);
  }

  std::unique_ptr<Room> join(const QString& identity, RoomOptions options = {}) {
    auto room = std::make_unique<Room>();
    const QString error = run(room->connect(server_.url(), token(identity), options));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString() << "\n" << server_.log().toStdString();
    return room;
  }

  LiveKitServer server_;
};

TEST_F(RoomLiveKit, TwoParticipantsSeeEachOtherPingAndLeaveWithTheirReason) {
  auto a = join("u1");
  EXPECT_EQ(a->state(), ConnectionState::Connected);
  EXPECT_EQ(a->name(), "voice-1");
  EXPECT_EQ(a->localIdentity(), "u1");
  EXPECT_TRUE(a->localSid().startsWith("PA_")) << a->localSid().toStdString();

  RemoteParticipant* seen = nullptr;
  QObject::connect(a.get(), &Room::participantConnected, [&](RemoteParticipant* p) { seen = p; });
  auto b = join("u2");
  // b learns of a from its join; a from the server's update.
  ASSERT_TRUE(b->remoteParticipant("u1"));
  EXPECT_EQ(b->remoteParticipant("u1")->name(), "U1");
  ASSERT_TRUE(spinUntil([&] { return seen != nullptr; }));
  EXPECT_EQ(seen->identity(), "u2");
  EXPECT_EQ(seen->name(), "U2");

  // The room's pings are answered through LiveKit's ping and pong.
  EXPECT_TRUE(spinUntil([&] { return a->roundTripSeconds() > 0; }));
  EXPECT_LT(a->roundTripSeconds(), 5.0);

  bool bLeft = false;
  QObject::connect(a.get(), &Room::participantDisconnected,
                   [&](RemoteParticipant* p) { bLeft = p->identity() == "u2"; });
  std::optional<DisconnectReason> bReason;
  QObject::connect(b.get(), &Room::disconnected, [&](DisconnectReason r) { bReason = r; });
  b->disconnect();
  EXPECT_TRUE(spinUntil([&] { return bLeft && bReason; }));
  EXPECT_EQ(bReason, DisconnectReason::ClientInitiated);
  EXPECT_TRUE(a->remoteParticipants().isEmpty());

  // The same identity joining again takes the place of the first, which is told why.
  std::optional<DisconnectReason> aReason;
  QObject::connect(a.get(), &Room::disconnected, [&](DisconnectReason r) { aReason = r; });
  auto again = join("u1");
  ASSERT_TRUE(spinUntil([&] { return aReason.has_value(); }));
  EXPECT_EQ(*aReason, DisconnectReason::DuplicateIdentity);
  EXPECT_EQ(a->state(), ConnectionState::Disconnected);
  EXPECT_EQ(again->state(), ConnectionState::Connected);
}

TEST_F(RoomLiveKit, RefusedTokensSayWhyWithoutTheToken) {
  struct Case {
    const char* what;
    QString token;
  };
  const Case cases[] = {
      {"another secret", ::token(server_.key(), "not-the-server-secret-at-all-0123456789", "u5")},
      {"another key", ::token("nokey", server_.secret(), "u5")},
      {"not a token", QStringLiteral("abc.def.ghi")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Room room;
    const QString error = run(room.connect(server_.url(), c.token));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(c.token)) << error.toStdString();
    EXPECT_EQ(room.state(), ConnectionState::Disconnected);
  }
}

// The signalling itself: what the join hands out, the refreshed token, and the ping's round trip.
TEST_F(RoomLiveKit, TheJoinGivesPingTimesAndTheServerRefreshesTheToken) {
  const QString original = token("u7");
  QWebSocket socket;
  livekit::SignalClient signal;
  QList<lk::SignalResponse> got;
  signal.onResponse = [&](const lk::SignalResponse& r) { got << r; };
  QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [&](const QByteArray& frame) {
    if (auto r = livekit::SignalClient::parse(frame)) {
      signal.handle(*r);
    }
  });
  QUrl url(server_.url() + "/rtc");
  QUrlQuery query;
  query.addQueryItem("access_token", original);
  for (const auto& [k, v] : livekit::SignalClient::joinQuery(true)) {
    query.addQueryItem(k, v);
  }
  url.setQuery(query);
  signal.attach(&socket);
  socket.open(url);
  ASSERT_TRUE(spinUntil([&] { return !got.isEmpty(); }, 20000)) << server_.log().toStdString();
  ASSERT_EQ(got.first().message_case(), lk::SignalResponse::kJoin);
  const auto& join = got.first().join();
  EXPECT_EQ(join.participant().identity(), "u7");
  EXPECT_EQ(join.room().name(), "voice-1");
  // The test server's ICE servers keep every lookup and packet on loopback.
  for (const auto& ice : join.ice_servers()) {
    for (const auto& u : ice.urls()) {
      EXPECT_TRUE(QString::fromStdString(u).contains("127.0.0.1")) << u;
    }
  }
  EXPECT_GT(signal.pingIntervalS(), 0);
  EXPECT_GT(signal.pingTimeoutS(), signal.pingIntervalS());
  EXPECT_EQ(signal.participantSid(), QString::fromStdString(join.participant().sid()));
  EXPECT_TRUE(signal.resumeAllowed());

  ASSERT_TRUE(spinUntil([&] { return !signal.refreshToken().isEmpty(); }));
  EXPECT_NE(signal.refreshToken(), original);
  EXPECT_EQ(claimsOf(signal.refreshToken()).value("sub").toString(), "u7");
  // Checked with the server's own secret: the server signed it.
  EXPECT_TRUE(verify_token(signal.refreshToken(), server_.key(), server_.secret(), QDateTime::currentSecsSinceEpoch()));

  signal.ping(QDateTime::currentMSecsSinceEpoch());
  ASSERT_TRUE(spinUntil([&] { return signal.rttMs().has_value(); }));
  EXPECT_GE(*signal.rttMs(), 0);
  EXPECT_LT(*signal.rttMs(), 5000);

  // A resume names the session; a fresh join does not.
  const auto resume = signal.reconnectQuery(true, true);
  EXPECT_TRUE(resume.contains(qMakePair(QStringLiteral("reconnect"), QStringLiteral("1"))));
  EXPECT_TRUE(resume.contains(qMakePair(QStringLiteral("sid"), signal.participantSid())));
  EXPECT_FALSE(
      signal.reconnectQuery(false, true).contains(qMakePair(QStringLiteral("reconnect"), QStringLiteral("1"))));
}

// A dropped signalling connection is first resumed: the session's sid and the token the server
// refreshed. A participant with no media connection yet is one the server does not keep, so it
// asks for a fresh join, and the room joins afresh.
TEST_F(RoomLiveKit, ADroppedSignallingConnectionIsResumedWithTheRefreshedToken) {
  QList<QPointer<QWebSocket>> sockets;
  QList<QUrl> opened;
  RoomOptions options;
  options.connectionFactory = [&] { return std::make_unique<CuttableConnection>(&sockets, &opened); };
  LogCapture log("room.livekit");
  auto a = join("u1", options);
  auto b = join("u2");
  ASSERT_TRUE(spinUntil([&] { return b->remoteParticipant("u1") && a->remoteParticipant("u2"); }));
  int reconnecting = 0;
  int reconnected = 0;
  QObject::connect(a.get(), &Room::reconnecting, [&] { ++reconnecting; });
  QObject::connect(a.get(), &Room::reconnected, [&] { ++reconnected; });
  const QString sid = a->localSid();
  ASSERT_EQ(opened.size(), 1);
  const QUrlQuery first(opened.first());
  // The refreshed token comes shortly after the join, well before the first pong; the server
  // resumes only a session whose media connections came up.
  ASSERT_TRUE(spinUntil([&] { return a->roundTripSeconds() > 0; }));
  ASSERT_TRUE(spinUntil([&] {
    return log.lines.contains("u1: the publisher connection is connected") &&
           log.lines.contains("u1: the subscriber connection is connected");
  }));

  sockets.first()->abort();
  ASSERT_TRUE(spinUntil([&] { return reconnected == 1; }, 20000)) << server_.log().toStdString();
  EXPECT_EQ(reconnecting, 1);
  EXPECT_EQ(a->state(), ConnectionState::Connected);
  ASSERT_EQ(opened.size(), 2);
  const QUrlQuery resume(opened[1]);
  EXPECT_EQ(resume.queryItemValue("reconnect"), "1");
  EXPECT_EQ(resume.queryItemValue("sid"), sid);
  const QString resumeToken = resume.queryItemValue("access_token");
  EXPECT_NE(resumeToken, first.queryItemValue("access_token")) << "the resume uses the refreshed token";
  EXPECT_TRUE(verify_token(resumeToken, server_.key(), server_.secret(), QDateTime::currentSecsSinceEpoch()));
  EXPECT_EQ(a->localSid(), sid) << "a resume keeps the session";
  EXPECT_TRUE(spinUntil([&] { return b->remoteParticipant("u1") && a->remoteParticipant("u2"); }));
}

TEST_F(RoomLiveKit, RoomsComeBackAfterTheServerRestarts) {
  RoomOptions options;
  options.reconnectAttempts = 40;
  auto a = join("u1", options);
  auto b = join("u2", options);
  ASSERT_TRUE(spinUntil([&] { return b->remoteParticipant("u1") && a->remoteParticipant("u2"); }));
  // a talks through the restart; b counts what it hears of a, on whichever publication it has.
  int heard = 0;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&](const PcmFrame& f) {
      double sum = 0;
      for (const std::int16_t v : f.samples) {
        sum += static_cast<double>(v) * v;
      }
      if (!f.samples.isEmpty() && std::sqrt(sum / f.samples.size()) > 0.1 * 32767) {
        ++heard;
      }
    });
  });
  auto source = std::make_shared<AudioSource>(48000, 2);
  ASSERT_TRUE(run(a->publishAudio(source, {"microphone", TrackSource::Microphone})).error.isEmpty());
  ToneFeeder feeder(source, 0.3);
  ASSERT_TRUE(spinUntil([&] { return heard >= 25; }, 20000));
  const QString oldSid = a->localSid();
  bool aBack = false;
  bool bBack = false;
  QObject::connect(a.get(), &Room::reconnected, [&] { aBack = true; });
  QObject::connect(b.get(), &Room::reconnected, [&] { bBack = true; });
  ASSERT_TRUE(server_.restart()) << server_.error().toStdString();
  ASSERT_TRUE(spinUntil([&] { return aBack && bBack; }, 30000)) << server_.log().toStdString();
  // The new server knew nothing of the old session: a fresh participant, and the two see each other.
  EXPECT_NE(a->localSid(), oldSid);
  EXPECT_TRUE(spinUntil([&] { return b->remoteParticipant("u1") && a->remoteParticipant("u2"); }));
  // a's microphone was published again on the new server, and b hears it.
  heard = 0;
  EXPECT_TRUE(spinUntil([&] { return heard >= 25; }, 20000)) << server_.log().toStdString();
}

// The server never drops a client that falls silent, and a stopped server's socket stays open: the
// client's own watchdog on the pongs (the join's ping time-out) is what notices.
TEST_F(RoomLiveKit, AServerThatFallsSilentIsLeftAfterItsPingTimeoutAndJoinedAgain) {
  RoomOptions options;
  options.reconnectAttempts = 40;
  auto a = join("u1", options);
  bool reconnecting = false;
  bool reconnected = false;
  QObject::connect(a.get(), &Room::reconnecting, [&] { reconnecting = true; });
  QObject::connect(a.get(), &Room::reconnected, [&] { reconnected = true; });
  server_.freeze();
  // The join's ping time-out is 15 s.
  EXPECT_TRUE(spinUntil([&] { return reconnecting; }, 30000));
  server_.thaw();
  EXPECT_TRUE(spinUntil([&] { return reconnected; }, 30000)) << server_.log().toStdString();
  EXPECT_EQ(a->state(), ConnectionState::Connected);
}

TEST_F(RoomLiveKit, APublishedTrackGetsTheServersSid) {
  auto a = join("u1");
  auto source = std::make_shared<EncodedVideoSource>(640, 360);
  const PublishResult published =
      run(a->publishVideo(source, {"camera", TrackSource::Camera, MediaCodec::H264, 1'000'000, 30}));
  EXPECT_TRUE(published.error.isEmpty()) << published.error.toStdString();
  EXPECT_TRUE(published.sid.startsWith("TR_")) << published.sid.toStdString();
}

TEST_F(RoomLiveKit, APublishTheTokenDoesNotAllowIsRefused) {
  Room room;
  ASSERT_EQ(run(room.connect(server_.url(), token("u4", false))), QString());
  auto source = std::make_shared<EncodedVideoSource>(640, 360);
  bool stopped = false;
  const PublishResult published = run(room.publishVideo(
      source, {"camera", TrackSource::Camera, MediaCodec::H264, 1'000'000, 30}, [&] { stopped = true; }));
  EXPECT_TRUE(published.sid.isEmpty());
  EXPECT_FALSE(published.error.isEmpty());
  EXPECT_TRUE(stopped) << "a refused track lets its capture go";
}

// Both media connections of each participant come up at join: the subscriber the server offers
// and the publisher the client offers for its data channels, candidates trickled both ways.
TEST_F(RoomLiveKit, EachJoinBringsUpItsPublisherAndSubscriberConnections) {
  LogCapture log("room.livekit");
  auto a = join("u1");
  auto b = join("u2");
  const auto up = [&](const QString& identity, const char* which) {
    return log.lines.contains(identity + ": the " + which + " connection is connected");
  };
  EXPECT_TRUE(spinUntil([&] {
    return up("u1", "publisher") && up("u1", "subscriber") && up("u2", "publisher") && up("u2", "subscriber");
  })) << log.lines.join('\n').toStdString();
  EXPECT_FALSE(log.lines.filter(" connection is failed").size() > 0) << log.lines.join('\n').toStdString();
}

// Our Opus goes out on the publisher's audio track and comes to the other participant per mid,
// mapped to the track's sid, and decodes to the tone; the server hears its level and lists the
// publisher as speaking.
TEST_F(RoomLiveKit, PublishedAudioArrivesDecodedAndTheServerListsItsSpeaker) {
  auto a = join("u1");
  auto b = join("u2");
  int frames = 0;
  int loud = 0;
  QString heardSid;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    heardSid = pub->sid();
    QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&](const PcmFrame& f) {
      ++frames;
      double sum = 0;
      for (const std::int16_t v : f.samples) {
        sum += static_cast<double>(v) * v;
      }
      // A 0.3 tone has an RMS near 0.21 of full scale; concealment and silence are far below.
      if (!f.samples.isEmpty() && std::sqrt(sum / f.samples.size()) > 0.1 * 32767) {
        ++loud;
      }
    });
  });
  QStringList speakersSeenByB;
  QObject::connect(b.get(), &Room::activeSpeakersChanged, [&](const QStringList& s) { speakersSeenByB = s; });
  auto source = std::make_shared<AudioSource>(48000, 2);
  const PublishResult published = run(a->publishAudio(source, {"microphone", TrackSource::Microphone}));
  ASSERT_TRUE(published.error.isEmpty()) << published.error.toStdString();
  ToneFeeder feeder(source, 0.3);
  EXPECT_TRUE(spinUntil([&] { return loud >= 50; }, 20000)) << frames << " frames, " << loud << " loud\n"
                                                            << server_.log().toStdString();
  EXPECT_EQ(heardSid, published.sid);
  EXPECT_TRUE(spinUntil([&] { return speakersSeenByB.contains("u1"); }, 20000));
}

// The server puts a new track on the m-line of one that ended, which webrtcbin cannot turn back on
// from inactive: the one who stays hears each who comes again.
TEST_F(RoomLiveKit, ATrackOnTheMLineOfOneThatEndedIsHeard) {
  auto a = join("u1");
  int reconnects = 0;
  QObject::connect(a.get(), &Room::reconnecting, [&] { ++reconnects; });
  int loud = 0;
  QString heardSid;
  QObject::connect(a.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    heardSid = pub->sid();
    QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&](const PcmFrame& f) {
      double sum = 0;
      for (const std::int16_t v : f.samples) {
        sum += static_cast<double>(v) * v;
      }
      if (!f.samples.isEmpty() && std::sqrt(sum / f.samples.size()) > 0.1 * 32767) {
        ++loud;
      }
    });
  });
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto b = join("u2");
    auto source = std::make_shared<AudioSource>(48000, 2);
    const PublishResult published = run(b->publishAudio(source, {"microphone", TrackSource::Microphone}));
    ASSERT_TRUE(published.error.isEmpty()) << published.error.toStdString();
    ToneFeeder feeder(source, 0.3);
    loud = 0;
    EXPECT_TRUE(spinUntil([&] { return heardSid == published.sid && loud >= 50; }, 20000))
        << loud << " loud frames\n"
        << server_.log().toStdString();
    b->disconnect();
    ASSERT_TRUE(spinUntil([&] { return a->remoteParticipants().isEmpty(); })) << "u2 left";
  }
  EXPECT_EQ(reconnects, 0) << "the one who stays keeps its session";
}

// Data messages go out on the publisher's channels as LiveKit's DataPacket and come in on the
// subscriber's with their sender and topic, to everyone or to the listed identities only.
TEST_F(RoomLiveKit, DataMessagesReachTheirDestinationsWithSenderAndTopic) {
  struct Heard {
    QByteArray payload;
    QString topic;
    QString from;
  };
  std::map<QString, std::unique_ptr<Room>> rooms;
  std::map<QString, QList<Heard>> heard;
  for (const QString identity : {"u1", "u2", "u3"}) {
    rooms[identity] = join(identity);
    QObject::connect(rooms[identity].get(), &Room::dataReceived,
                     [&heard, identity](const QByteArray& payload, const QString& topic, const QString& from) {
                       heard[identity].append({payload, topic, from});
                     });
  }
  ASSERT_TRUE(spinUntil([&] { return rooms["u3"]->remoteParticipant("u1") && rooms["u1"]->remoteParticipant("u3"); }));
  // The server passes data only between participants whose data channels are up.
  ASSERT_TRUE(spinUntil(
      [&] { return std::all_of(rooms.begin(), rooms.end(), [](const auto& r) { return r.second->isDataOpen(); }); }));
  const auto got = [&](const QString& who, const QByteArray& payload) -> std::optional<Heard> {
    for (const Heard& h : heard[who]) {
      if (h.payload == payload) {
        return h;
      }
    }
    return std::nullopt;
  };
  struct Case {
    QString from;
    bool reliable;
    QString topic;
    QStringList to;
    QByteArray payload;
    QStringList reaches;
  };
  const QList<Case> cases = {
      {"u1", true, "chat", {}, "hello everyone", {"u2", "u3"}},
      {"u2", true, "dm", {"u1"}, "only for u1", {"u1"}},
      {"u3", false, "", {}, "lossy from u3", {"u1", "u2"}},
      {"u1", false, "pos", {"u3"}, "lossy for u3", {"u3"}},
  };
  for (const Case& c : cases) {
    const QString error = run(rooms[c.from]->publishData(c.payload, c.topic, c.reliable, c.to));
    EXPECT_TRUE(error.isEmpty()) << c.payload.toStdString() << ": " << error.toStdString();
    for (const QString& who : c.reaches) {
      EXPECT_TRUE(spinUntil([&] { return got(who, c.payload).has_value(); }))
          << c.payload.toStdString() << " at " << who.toStdString();
      const Heard h = got(who, c.payload).value_or(Heard{});
      EXPECT_EQ(h.from, c.from) << c.payload.toStdString();
      EXPECT_EQ(h.topic, c.topic) << c.payload.toStdString();
    }
  }
  // A reliable message to everyone from each sender comes after what they sent before it: once
  // it is there, what was not meant for a participant would have come already.
  for (const QString sender : {"u1", "u2"}) {
    ASSERT_TRUE(run(rooms[sender]->publishData("fence", "", true, {})).isEmpty());
  }
  ASSERT_TRUE(spinUntil([&] {
    return std::count_if(heard["u3"].begin(), heard["u3"].end(), [](const Heard& h) { return h.payload == "fence"; }) ==
               2 &&
           std::count_if(heard["u2"].begin(), heard["u2"].end(), [](const Heard& h) { return h.payload == "fence"; }) ==
               1;
  }));
  EXPECT_FALSE(got("u3", "only for u1").has_value());
  EXPECT_FALSE(got("u2", "lossy for u3").has_value());
  EXPECT_FALSE(got("u1", "hello everyone").has_value()) << "a sender does not get its own message";
}

// Video units go out on the publisher's video track in the track's codec (H.264 for the stream
// helper's screen, VP8 for a camera) and come to the subscriber whole, a keyframe and the delta
// units after it, with the keyframe flag and their codec; the subscriber's keyframe request at
// the stream's start reaches the publishing source.
const RtcStats* findStats(const QList<RtcStats>& all, const QString& type) {
  const auto it = std::find_if(all.begin(), all.end(), [&](const RtcStats& s) { return s.type == type; });
  return it == all.end() ? nullptr : &*it;
}

QString dump(const QList<RtcStats>& all) {
  QString out;
  for (const RtcStats& s : all) {
    out += s.type + " " + s.id + ":";
    for (auto it = s.fields.cbegin(); it != s.fields.cend(); ++it) {
      out += " " + it.key() + "=" + it.value().toString();
    }
    out += "\n";
  }
  return out;
}

// A codec, whether the units come at a steady camera's pace or with pauses now and then, as from
// an encoder that skips a frame or falls behind, and the slices of an H.264 picture.
struct VideoCase {
  MediaCodec codec;
  bool pauses;
  int slices = 1;
};

class RoomLiveKitVideo : public RoomLiveKit, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(RoomLiveKitVideo, UnitsArriveWholeInTheirCodecAndTheStartAsksTheSourceForAKeyframe) {
  using tovrin::room::webrtc::testing::nalUnits;
  using tovrin::room::webrtc::testing::withoutRepeatedParameterSets;
  const MediaCodec codec = GetParam().codec;
  struct Sent {
    QByteArray bytes;
    bool keyframe;
  };
  const int slices = GetParam().slices;
  const auto unitsOf = [codec, slices](int count, int keyint) {
    std::vector<Sent> out;
    if (codec == MediaCodec::Vp8) {
      for (const auto& u : tovrin::room::testing::vp8Units(count, keyint)) {
        out.push_back({u.bytes, u.keyframe});
      }
    } else {
      for (const auto& u : tovrin::room::webrtc::testing::h264Units(count, keyint, slices)) {
        out.push_back({u.bytes, u.keyframe});
      }
    }
    return out;
  };
  // H.264 may repeat its parameter sets ahead of a keyframe; a VP8 frame comes as it went.
  const auto same = [codec](const QByteArray& a, const QByteArray& b) {
    return codec == MediaCodec::Vp8
               ? a == b
               : withoutRepeatedParameterSets(nalUnits(a)) == withoutRepeatedParameterSets(nalUnits(b));
  };
  auto a = join("u1");
  auto b = join("u2");
  std::vector<ReceivedEncodedFrame> got;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame,
                     [&](const ReceivedEncodedFrame& f) { got.push_back(f); });
  });
  auto source = std::make_shared<EncodedVideoSource>(320, 240);
  const PublishResult published = run(a->publishVideo(source, {"camera", TrackSource::Camera, codec, 1'000'000, 30}));
  ASSERT_TRUE(published.error.isEmpty()) << published.error.toStdString();
  const auto unitOf = [](const QByteArray& bytes, bool keyframe) {
    tovrin::media::EncodedUnit u;
    u.data = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    u.keyframe = keyframe;
    return u;
  };
  // Units sent before the receiver linked its stream are dropped: send until the first one is
  // there, however long a loaded machine takes to link, and count from a fresh keyframe after it.
  const auto start = unitsOf(60, 30);
  ASSERT_FALSE(start.empty());
  bool asked = false;
  QElapsedTimer linking;
  linking.start();
  for (std::size_t i = 0; got.empty() && linking.elapsed() < tovrin::testing::DevServer::kDeadlineMs; ++i) {
    const Sent& s = start[i % start.size()];
    ASSERT_TRUE(source->captureEncodedFrame(unitOf(s.bytes, s.keyframe)));
    spinUntil([&] { return !got.empty(); }, 100);
    asked = asked || source->takeKeyframeRequest();
  }
  ASSERT_FALSE(got.empty()) << server_.log().toStdString();
  EXPECT_TRUE(spinUntil([&] { return asked || source->takeKeyframeRequest(); }))
      << "the receiver's keyframe request did not reach the source";
  got.clear();
  // At a camera's pace: sixteen units in one burst overflow a loaded machine's socket buffers,
  // which no encoder does.
  // A pause of a few frames' time before every third unit: the next unit's packets come much later
  // than the last ones' spacing foretells, and none of them is to be taken for lost.
  const auto units = unitsOf(16, 8);
  QElapsedTimer pace;
  pace.start();
  qint64 due = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    due += i == 0 ? 0 : GetParam().pauses && i % 3 == 0 ? 120 : 33;
    while (pace.elapsed() < due) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(source->captureEncodedFrame(unitOf(units[i].bytes, units[i].keyframe)));
  }
  const auto bytesOf = [](const ReceivedEncodedFrame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data->data()), static_cast<qsizetype>(f.data->size()));
  };
  // Start units still on their way may come first: the batch begins at its own first keyframe.
  std::size_t at = 0;
  ASSERT_TRUE(spinUntil([&] {
    const auto it = std::find_if(got.begin(), got.end(),
                                 [&](const auto& f) { return f.keyframe && same(bytesOf(f), units[0].bytes); });
    at = static_cast<std::size_t>(it - got.begin());
    return it != got.end() && got.size() >= at + units.size();
  })) << got.size() - at
      << " of " << units.size() << ", "
      << std::count_if(got.begin(), got.end(), [](const auto& f) { return f.afterGap; }) << " after a gap\n"
      << dump(b->stats(published.sid)).toStdString();
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    const ReceivedEncodedFrame& f = got[at + i];
    EXPECT_TRUE(same(bytesOf(f), units[i].bytes));
    EXPECT_EQ(f.keyframe, units[i].keyframe);
    EXPECT_FALSE(f.afterGap);
    EXPECT_EQ(f.codec, codec);
  }
  EXPECT_TRUE(units[0].keyframe);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoomLiveKitVideo,
                         ::testing::Values(VideoCase{MediaCodec::H264, false}, VideoCase{MediaCodec::Vp8, false},
                                           VideoCase{MediaCodec::H264, true}, VideoCase{MediaCodec::Vp8, true},
                                           VideoCase{MediaCodec::H264, false, 4}),
                         [](const ::testing::TestParamInfo<VideoCase>& info) {
                           return std::string(info.param.codec == MediaCodec::Vp8 ? "Vp8" : "H264") +
                                  (info.param.pauses ? "WithPauses" : "") + (info.param.slices > 1 ? "InSlices" : "");
                         });

// A camera of ours, which encodes three layers, shows at the other room at its whole size and
// in VP8: the link sends the layer at the published size on the track's one stream.
TEST_F(RoomLiveKit, ACameraShowsAtTheOtherRoomAtItsSize) {
  auto a = join("u1");
  auto b = join("u2");
  std::unique_ptr<CameraReceiver> receiver;
  std::set<std::pair<int, int>> keyframeSizes;
  int units = 0;
  int gapUnits = 0;
  int keyUnits = 0;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    if (pub->info().source == TrackSource::Camera) {
      receiver = std::make_unique<CameraReceiver>(pub);
      QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame& f) {
        ++units;
        gapUnits += f.afterGap ? 1 : 0;
        keyUnits += f.keyframe ? 1 : 0;
        if (const auto size = vp8_keyframe_size(f.data->data(), f.data->size())) {
          keyframeSizes.insert(*size);
        }
      });
    }
  });
  CameraTrack camera(std::make_shared<tovrin::os::camera::SyntheticCameras>(),
                     tovrin::os::camera::CaptureSettings{"", 640, 360, 30});
  ASSERT_EQ(camera.start(), QString());
  ASSERT_EQ(run(camera.publish(a.get())), QString());
  ASSERT_TRUE(spinUntil([&] { return receiver && receiver->stats().value("frameWidth").toInt() > 0; }))
      << server_.log().right(3000).toStdString();
  EXPECT_EQ(receiver->publication()->info().codec, MediaCodec::Vp8);
  // A few more pictures, all at the whole size: no smaller layer slips into the stream.
  const auto decoded = [&] { return receiver->stats().value("framesDecoded").toULongLong(); };
  const auto enough = decoded() + 10;
  ASSERT_TRUE(spinUntil([&] { return decoded() >= enough; }))
      << units << " units came, " << gapUnits << " after a gap, " << keyUnits << " keyframes; "
      << QJsonDocument::fromVariant(receiver->stats()).toJson().toStdString()
      << server_.log().right(4000).toStdString();
  EXPECT_EQ(receiver->stats().value("frameWidth").toInt(), 640);
  EXPECT_EQ(receiver->stats().value("frameHeight").toInt(), 360);
  EXPECT_EQ(receiver->droppedUndecodable(), 0U);
  EXPECT_EQ(keyframeSizes, (std::set<std::pair<int, int>>{{640, 360}}));
}

// Feeds a video source H.264 units at 30 a second while it lives, a keyframe every 30.
class VideoFeeder {
 public:
  explicit VideoFeeder(std::shared_ptr<EncodedVideoSource> source)
      : source_(std::move(source)), units_(tovrin::room::webrtc::testing::h264Units(60, 30)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto& u = units_[n_++ % units_.size()];
      tovrin::media::EncodedUnit unit;
      unit.data = std::make_shared<std::vector<std::uint8_t>>(u.bytes.begin(), u.bytes.end());
      const bool asked = source_->takeKeyframeRequest();
      requests_ += asked ? 1 : 0;
      unit.keyframe = u.keyframe || asked;
      source_->captureEncodedFrame(unit);
    });
    timer_.start(33);
  }
  /// The keyframe requests the source had, one per unit at most.
  [[nodiscard]] int requests() const { return requests_; }

 private:
  int requests_ = 0;
  std::shared_ptr<EncodedVideoSource> source_;
  std::vector<tovrin::room::webrtc::testing::Unit> units_;
  std::size_t n_ = 0;
  QTimer timer_;
};

// A call between two rooms: both publish a microphone and a camera and hear and see each other.
struct Call {
  std::unique_ptr<Room> a;
  std::unique_ptr<Room> b;
  std::shared_ptr<AudioSource> aMic = std::make_shared<AudioSource>(48000, 2);
  std::shared_ptr<AudioSource> bMic = std::make_shared<AudioSource>(48000, 2);
  std::shared_ptr<EncodedVideoSource> aCamera = std::make_shared<EncodedVideoSource>(320, 240);
  std::shared_ptr<EncodedVideoSource> bCamera = std::make_shared<EncodedVideoSource>(320, 240);
  std::optional<ToneFeeder> aTone, bTone;
  std::optional<VideoFeeder> aVideo, bVideo;
  QString aMicSid, aCameraSid;
  // What b receives, by the track's sid.
  std::map<QString, int> bFrames;
};

// Talk spurts with pauses between them, as a voice with DTX sends them: nothing goes out while the
// speaker is silent, and the first frame after a pause must not be taken for lost on the way.
TEST_F(RoomLiveKit, TheFirstFrameOfEveryTalkSpurtArrives) {
  auto a = join("u1");
  auto b = join("u2");
  int spurts = 0;
  QString sid;
  QElapsedTimer sinceLoud;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    sid = pub->sid();
    QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&](const PcmFrame& f) {
      double sum = 0;
      for (const std::int16_t v : f.samples) {
        sum += static_cast<double>(v) * v;
      }
      if (!f.samples.isEmpty() && std::sqrt(sum / f.samples.size()) > 0.05 * 32767) {
        if (!sinceLoud.isValid() || sinceLoud.elapsed() > 300) {
          ++spurts;
        }
        sinceLoud.restart();
      }
    });
  });
  auto source = std::make_shared<AudioSource>(48000, 1, 32000, AudioSource::Application::Voip, true, 10);
  ASSERT_TRUE(run(a->publishAudio(source, {"microphone", TrackSource::Microphone})).error.isEmpty());
  // 200 ms of a tone, then 600 ms of silence, which the encoder soon stops sending.
  std::vector<std::int16_t> frame(480);
  long frames = 0;
  QTimer feeder;
  QObject::connect(&feeder, &QTimer::timeout, [&] {
    const bool speaking = frames++ % 80 < 20;
    for (int i = 0; i < 480; ++i) {
      frame[static_cast<std::size_t>(i)] =
          speaking ? static_cast<std::int16_t>(0.3 * 32767 * std::sin(2 * std::numbers::pi * i / 48.0)) : 0;
    }
    source->captureFrame(frame.data(), 480);
  });
  feeder.start(10);
  ASSERT_TRUE(spinUntil([&] { return spurts >= 6; }, 30000)) << spurts << " talk spurts heard";
  feeder.stop();
  const QList<RtcStats> stats = b->stats(sid);
  const RtcStats* in = findStats(stats, "inbound-rtp");
  ASSERT_TRUE(in) << dump(stats).toStdString();
  EXPECT_EQ(in->fields.value("concealedSamples").toLongLong(), 0)
      << "frames went missing on a loopback link: the first of each talk spurt\n"
      << dump(stats).toStdString();
}

TEST_F(RoomLiveKit, StatisticsAreTheTransportsOwnAndMoveWithTheCall) {
  Call call;
  call.a = join("u1");
  call.b = join("u2");
  QObject::connect(call.b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    const QString sid = pub->sid();
    QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&call, sid](const PcmFrame&) { ++call.bFrames[sid]; });
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame,
                     [&call, sid](const ReceivedEncodedFrame&) { ++call.bFrames[sid]; });
  });
  const PublishResult mic = run(call.a->publishAudio(call.aMic, {"microphone", TrackSource::Microphone}));
  const PublishResult camera =
      run(call.a->publishVideo(call.aCamera, {"camera", TrackSource::Camera, MediaCodec::H264, 1'000'000, 30}));
  ASSERT_TRUE(mic.error.isEmpty() && camera.error.isEmpty()) << mic.error.toStdString() << camera.error.toStdString();
  // Before the transport has measured a track, its stream is not reported half-filled from the
  // room's own counters, nor on the relay's TCP stand-ins.
  for (const QString& sid : {mic.sid, camera.sid}) {
    const QList<RtcStats> early = call.a->stats(sid);
    for (const RtcStats& s : early) {
      EXPECT_NE(s.id, "CP_room") << dump(early).toStdString();
      EXPECT_NE(s.id, "T_room") << dump(early).toStdString();
      if (s.type == "outbound-rtp") {
        EXPECT_TRUE(s.fields.contains("ssrc")) << dump(early).toStdString();
      }
    }
  }
  call.aTone.emplace(call.aMic, 0.3);
  call.aVideo.emplace(call.aCamera);
  ASSERT_TRUE(spinUntil([&] { return call.bFrames[mic.sid] > 50 && call.bFrames[camera.sid] > 10; }, 20000))
      << server_.log().toStdString();

  // The figures come from webrtcbin a second at a time: wait for those of the flowing call.
  struct Side {
    const char* what;
    Room* room;
    QString sid;
    const char* stream;
    const char* count;
  };
  const Side sides[] = {
      {"a's microphone", call.a.get(), mic.sid, "outbound-rtp", "packetsSent"},
      {"a's camera", call.a.get(), camera.sid, "outbound-rtp", "packetsSent"},
      {"b's copy of a's microphone", call.b.get(), mic.sid, "inbound-rtp", "packetsReceived"},
      {"b's copy of a's camera", call.b.get(), camera.sid, "inbound-rtp", "packetsReceived"},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.what);
    QList<RtcStats> first;
    ASSERT_TRUE(spinUntil(
        [&] {
          first = side.room->stats(side.sid);
          const RtcStats* s = findStats(first, side.stream);
          return s && s->fields.value(side.count).toLongLong() > 0 && findStats(first, "candidate-pair");
        },
        10000))
        << dump(first).toStdString();
    const RtcStats* stream = findStats(first, side.stream);
    // The transport's own counters: the relay's statistics have no NACK count and no SSRC.
    for (const char* field : {"ssrc", "nackCount", "pliCount", "firCount"}) {
      EXPECT_TRUE(stream->fields.contains(field)) << field << "\n" << dump(first).toStdString();
    }
    if (QLatin1String(side.stream) == QLatin1String("inbound-rtp")) {
      for (const char* field : {"packetsLost", "jitter", "bytesReceived"}) {
        EXPECT_TRUE(stream->fields.contains(field)) << field << "\n" << dump(first).toStdString();
      }
      EXPECT_GE(stream->fields.value("jitter").toDouble(), 0.0);
    } else {
      EXPECT_GT(stream->fields.value("bytesSent").toLongLong(), 0);
    }
    EXPECT_TRUE(findStats(first, "transport")) << dump(first).toStdString();
    // None of the room's stand-ins for the relay's TCP connection.
    for (const RtcStats& s : first) {
      EXPECT_NE(s.id, "CP_room");
      EXPECT_NE(s.id, "T_room");
      if (s.fields.contains("roundTripTime")) {
        EXPECT_GT(s.fields.value("roundTripTime").toDouble(), 0) << s.type.toStdString();
      }
    }
    // And they move: a later snapshot counts more.
    const qint64 before = stream->fields.value(side.count).toLongLong();
    QList<RtcStats> later;
    EXPECT_TRUE(spinUntil(
        [&] {
          later = side.room->stats(side.sid);
          const RtcStats* s = findStats(later, side.stream);
          return s && s->fields.value(side.count).toLongLong() > before;
        },
        10000))
        << dump(later).toStdString();
  }
  // The server's sender reports on what b receives, and a round trip on the pair.
  const QList<RtcStats> received = call.b->stats(mic.sid);
  const RtcStats* in = findStats(received, "inbound-rtp");
  ASSERT_TRUE(in);
  const QString reportId = in->fields.value("remoteId").toString();
  EXPECT_TRUE(std::any_of(received.begin(), received.end(), [&](const RtcStats& s) {
    return s.type == "remote-outbound-rtp" && s.id == reportId;
  })) << dump(received).toStdString();
  const RtcStats* pair = findStats(received, "candidate-pair");
  ASSERT_TRUE(pair);
  EXPECT_GT(pair->fields.value("currentRoundTripTime").toDouble(), 0) << dump(received).toStdString();
}

// Loses a share of the RTP packets that this process's connections put on the wire, evenly spread,
// as a lossy link on the way to the server would; RTCP and DTLS pass. Only connections made while
// it lives are touched, and the share can change at any time.
class SendLoss {
 public:
  SendLoss() {
    gst_init(nullptr, nullptr);
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    hook_ = g_signal_add_emission_hook(signal_, 0, &SendLoss::onElementAdded, new std::shared_ptr<State>(state_),
                                       [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
  }
  ~SendLoss() { g_signal_remove_emission_hook(signal_, hook_); }
  SendLoss(const SendLoss&) = delete;
  SendLoss& operator=(const SendLoss&) = delete;
  void setPercent(int percent) { state_->percent = percent; }
  [[nodiscard]] long dropped() const { return state_->dropped; }

 private:
  struct State {
    std::atomic<int> percent{0};
    std::atomic<long> seen{0};
    std::atomic<long> dropped{0};
    // True for the packets to lose: p % of them, one every 100/p.
    bool lose(const guint8* data, gsize size) {
      // RTP, not RTCP: version 2, and a payload type outside RTCP's 64..95 (RFC 5761).
      if (size < 12 || (data[0] & 0xC0) != 0x80 || ((data[1] & 0x7F) >= 64 && (data[1] & 0x7F) <= 95)) {
        return false;
      }
      const long n = seen++;
      const int p = percent;
      if ((n + 1) * p / 100 == n * p / 100) {
        return false;
      }
      ++dropped;
      return true;
    }
  };
  static gboolean onElementAdded(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* element = GST_ELEMENT(g_value_get_object(&params[1]));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "nicesink") == 0) {
      GstPad* pad = gst_element_get_static_pad(element, "sink");
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), &onData,
                        new std::shared_ptr<State>(*static_cast<std::shared_ptr<State>*>(data)),
                        [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
      gst_object_unref(pad);
    }
    return TRUE;
  }
  static bool lose(State& state, GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      return false;
    }
    const bool out = state.lose(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    return out;
  }
  static GstPadProbeReturn onData(GstPad*, GstPadProbeInfo* info, gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    if (GstBuffer* buffer = gst_pad_probe_info_get_buffer(info)) {
      return lose(state, buffer) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
    if (GstBufferList* list = gst_pad_probe_info_get_buffer_list(info)) {
      list = gst_buffer_list_make_writable(list);
      for (guint i = gst_buffer_list_length(list); i-- > 0;) {
        if (lose(state, gst_buffer_list_get(list, i))) {
          gst_buffer_list_remove(list, i, 1);
        }
      }
      GST_PAD_PROBE_INFO_DATA(info) = list;
    }
    return GST_PAD_PROBE_OK;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  guint signal_ = 0;
  gulong hook_ = 0;
};

// Loss on the way to the server comes back in the server's receiver reports: the microphone's
// statistics carry what the server reads, and the encoder expects that share lost (so it puts a
// copy of each frame into the next packet), then lets it go again once the link is clean.
TEST_F(RoomLiveKit, TheServersLossReportsReachTheMicrophonesEncoder) {
  SendLoss loss;
  auto a = join("u1");
  auto mic = std::make_shared<AudioSource>(48000, 2);
  const PublishResult published = run(a->publishAudio(mic, {"microphone", TrackSource::Microphone}));
  ASSERT_TRUE(published.error.isEmpty()) << published.error.toStdString();
  ToneFeeder tone(mic, 0.3);
  QList<RtcStats> stats;
  const auto report = [&] {
    stats = a->stats(published.sid);
    return findStats(stats, "remote-inbound-rtp");
  };
  ASSERT_TRUE(spinUntil([&] { return report() != nullptr; }, 15000)) << "no receiver report from the server\n"
                                                                     << dump(stats).toStdString();
  EXPECT_EQ(mic->expectedLossPercent(), 0) << dump(stats).toStdString();

  loss.setPercent(10);
  ASSERT_TRUE(spinUntil(
      [&] {
        const RtcStats* r = report();
        return r && r->fields.value("fractionLost").toDouble() >= 0.05 && mic->expectedLossPercent() >= 5;
      },
      20000))
      << loss.dropped() << " packets lost, encoder expects " << mic->expectedLossPercent() << " %\n"
      << dump(stats).toStdString();
  const RtcStats* r = report();
  ASSERT_TRUE(r);
  EXPECT_LE(r->fields.value("fractionLost").toDouble(), 0.2) << dump(stats).toStdString();
  EXPECT_LE(mic->expectedLossPercent(), 20);
  EXPECT_GT(r->fields.value("packetsLost").toLongLong(), 0) << dump(stats).toStdString();
  EXPECT_LE(r->fields.value("packetsLost").toLongLong(), loss.dropped()) << dump(stats).toStdString();
  EXPECT_TRUE(r->fields.contains("jitter")) << dump(stats).toStdString();
  EXPECT_LT(r->fields.value("jitter").toDouble(), 1) << "seconds, not RTP clock units\n" << dump(stats).toStdString();
  // The round trip from our sender reports, a loopback's: above 0 and well under a second.
  EXPECT_GT(r->fields.value("roundTripTime").toDouble(), 0) << dump(stats).toStdString();
  EXPECT_LT(r->fields.value("roundTripTime").toDouble(), 1) << dump(stats).toStdString();

  loss.setPercent(0);
  EXPECT_TRUE(spinUntil([&] { return mic->expectedLossPercent() == 0; }, 30000))
      << "the encoder still expects " << mic->expectedLossPercent() << " % lost\n"
      << dump(stats).toStdString();
}

// At the loss a voice call meets on a poor link, 3 %, on the way to the server: once the server's
// reports have reached the microphone's encoder, a frame lost on the way is rebuilt at the
// listener from the copy in the packet after it instead of being made up.
TEST_F(RoomLiveKit, AFrameLostOnTheWayToTheServerIsRebuiltAtTheListener) {
  SendLoss loss;
  auto a = join("u1");
  auto b = join("u2");
  RemoteTrackPublication* heard = nullptr;
  QObject::connect(b.get(), &Room::trackSubscribed,
                   [&](RemoteTrackPublication* pub, RemoteParticipant*) { heard = pub; });
  // The voice call's microphone: mono speech at 32 kbit/s in 10 ms frames.
  auto mic = std::make_shared<AudioSource>(48000, 1, 32000, AudioSource::Application::Voip, true, 10);
  ASSERT_TRUE(run(a->publishAudio(mic, {"microphone", TrackSource::Microphone})).error.isEmpty());
  ToneFeeder voice(mic, 0.3, true);
  ASSERT_TRUE(spinUntil([&] { return heard != nullptr; }, 15000));
  const QString sid = heard->sid();
  QList<RtcStats> stats;
  const auto received = [&] {
    stats = b->stats(sid);
    const RtcStats* in = findStats(stats, "inbound-rtp");
    return in ? in->fields : QVariantMap();
  };
  loss.setPercent(3);
  ASSERT_TRUE(spinUntil([&] { return mic->expectedLossPercent() > 0; }, 20000))
      << loss.dropped() << " packets lost and the encoder expects none";
  const QVariantMap before = received();
  ASSERT_TRUE(spinUntil(
      [&] { return received().value("packetsLost").toLongLong() - before.value("packetsLost").toLongLong() >= 20; },
      30000))
      << loss.dropped() << " lost on the way\n"
      << dump(stats).toStdString();
  const QVariantMap after = received();
  const qint64 lost = after.value("packetsLost").toLongLong() - before.value("packetsLost").toLongLong();
  const qint64 concealed = after.value("concealedSamples").toLongLong() - before.value("concealedSamples").toLongLong();
  // Made up, every lost 10 ms frame would count 480 concealed samples; rebuilt ones count none.
  EXPECT_LT(concealed, lost * 480 / 2) << lost << " frames lost, " << concealed << " samples concealed, the encoder"
                                       << " expects " << mic->expectedLossPercent() << " %\n"
                                       << dump(stats).toStdString();
}

// A keyframe request goes both ways through the server: the receiver's goes out as RTCP PLI (the
// server takes a PLI and drops our FIR, whose header names no media source), and the PLI the
// server sends on reaches the publishing room's source as the room's keyframe request.
TEST_F(RoomLiveKit, AKeyframeRequestGoesFromTheReceiverThroughTheServerToTheSource) {
  Call call;
  call.a = join("u1");
  call.b = join("u2");
  RemoteTrackPublication* seen = nullptr;
  QObject::connect(call.b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    seen = pub;
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame,
                     [&call, sid = pub->sid()](const ReceivedEncodedFrame&) { ++call.bFrames[sid]; });
  });
  const PublishResult camera =
      run(call.a->publishVideo(call.aCamera, {"camera", TrackSource::Camera, MediaCodec::H264, 1'000'000, 30}));
  ASSERT_TRUE(camera.error.isEmpty()) << camera.error.toStdString();
  call.aVideo.emplace(call.aCamera);
  ASSERT_TRUE(spinUntil([&] { return seen && call.bFrames[camera.sid] > 10; })) << server_.log().toStdString();
  const auto field = [](Room* room, const QString& sid, const char* stream, const char* name) {
    const QList<RtcStats> all = room->stats(sid);
    const RtcStats* s = findStats(all, stream);
    return s ? s->fields.value(name).toLongLong() : -1;
  };
  // The server passes on at most one PLI a second: a frozen receiver asks again until its
  // keyframe comes, and so does this one.
  QTimer asking;
  QObject::connect(&asking, &QTimer::timeout, [&] { seen->requestKeyframe(); });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int requests = call.aVideo->requests();
    seen->requestKeyframe();
    asking.start(250);
    EXPECT_TRUE(spinUntil([&] { return call.aVideo->requests() > requests; }, 10000))
        << "the source was not asked for a keyframe\n"
        << dump(call.b->stats(camera.sid)).toStdString();
    asking.stop();
  }
  EXPECT_TRUE(spinUntil([&] { return field(call.b.get(), camera.sid, "inbound-rtp", "pliCount") >= 3; }))
      << dump(call.b->stats(camera.sid)).toStdString();
  EXPECT_EQ(field(call.b.get(), camera.sid, "inbound-rtp", "firCount"), 0);
  EXPECT_TRUE(spinUntil([&] { return field(call.a.get(), camera.sid, "outbound-rtp", "pliCount") >= 3; }))
      << dump(call.a->stats(camera.sid)).toStdString();
}

// Leaving while the others' data messages keep coming, again and again: the connections' teardown
// never takes a message on a data stream that is going away.
TEST_F(RoomLiveKit, LeavingWhileDataFlowsIsClean) {
  auto talker = join("u1");
  int sent = 0;
  std::vector<QCoro::Task<QString>> sends;
  QTimer chatter;
  QObject::connect(&chatter, &QTimer::timeout, [&] {
    // Both channels, to everyone: every listener gets some on each of its data streams.
    sends.push_back(talker->publishData(QByteArray("tick ") + QByteArray::number(sent), "t", sent % 2 == 0));
    ++sent;
  });
  chatter.start(5);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto listener = join("u2");
    int heard = 0;
    QObject::connect(listener.get(), &Room::dataReceived,
                     [&](const QByteArray&, const QString&, const QString&) { ++heard; });
    ASSERT_TRUE(spinUntil([&] { return heard >= 5; }, 20000)) << "no data before the leave";
    if (round % 2 == 0) {
      listener->disconnect();
    }
    listener.reset();
  }
  EXPECT_EQ(talker->state(), ConnectionState::Connected);
  // Every message the talker sent was taken by its channel.
  chatter.stop();
  EXPECT_TRUE(spinUntil([&] {
    return std::all_of(sends.begin(), sends.end(), [](const QCoro::Task<QString>& t) { return t.isReady(); });
  }));
}

// LiveKit rates each participant's link from what it receives and the receiver reports it gets,
// and tells a participant its rating when it changes: on a clean loopback link ours stay good or
// excellent, with a microphone and then with a camera too.
TEST_F(RoomLiveKit, TheServerRatesOurConnectionsGoodOnACleanLink) {
  QLoggingCategory::setFilterRules("room.livekit.debug=true");
  LogCapture log("room.livekit");
  Call call;
  call.a = join("u1");
  call.b = join("u2");
  // What each hears of the other, in frames (audio 20 ms, video 33 ms).
  std::map<QString, int> audioHeard;
  std::map<QString, int> videoHeard;
  for (Room* room : {call.a.get(), call.b.get()}) {
    const QString who = room->localIdentity();
    QObject::connect(room, &Room::trackSubscribed, [&, who](RemoteTrackPublication* pub, RemoteParticipant*) {
      QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&, who](const PcmFrame&) { ++audioHeard[who]; });
      QObject::connect(pub, &RemoteTrackPublication::encodedFrame,
                       [&, who](const ReceivedEncodedFrame&) { ++videoHeard[who]; });
    });
  }
  for (auto [room, source] : {std::pair{call.a.get(), call.aMic}, std::pair{call.b.get(), call.bMic}}) {
    ASSERT_TRUE(run(room->publishAudio(source, {"microphone", TrackSource::Microphone})).error.isEmpty());
  }
  call.aTone.emplace(call.aMic, 0.3);
  call.bTone.emplace(call.bMic, 0.3);
  const auto ratings = [&](const QString& identity) {
    QStringList out;
    for (const QString& line : log.lines) {
      if (line.startsWith(identity + ": the server rates our connection ")) {
        out << line.section(' ', 6, 6);
      }
    }
    return out;
  };
  // The scorer works on windows of a few seconds: let both hear 12 s of each other, then every
  // rating given so far is of a call with media both ways.
  const auto judged = [&](const char* phase) {
    for (const QString identity : {"u1", "u2"}) {
      const QStringList r = ratings(identity);
      ASSERT_FALSE(r.isEmpty()) << identity.toStdString() << " was never rated " << phase;
      EXPECT_FALSE(r.contains("POOR") || r.contains("LOST"))
          << identity.toStdString() << " " << phase << ": " << r.join(' ').toStdString();
      EXPECT_TRUE(r.last() == "GOOD" || r.last() == "EXCELLENT")
          << identity.toStdString() << " " << phase << ": " << r.join(' ').toStdString();
    }
  };
  ASSERT_TRUE(spinUntil([&] { return audioHeard["u1"] > 600 && audioHeard["u2"] > 600; }, 40000))
      << audioHeard["u1"] << " " << audioHeard["u2"];
  judged("with a microphone");
  for (auto [room, source] : {std::pair{call.a.get(), call.aCamera}, std::pair{call.b.get(), call.bCamera}}) {
    ASSERT_TRUE(run(room->publishVideo(source, {"camera", TrackSource::Camera, MediaCodec::H264, 1'000'000, 30}))
                    .error.isEmpty());
  }
  call.aVideo.emplace(call.aCamera);
  call.bVideo.emplace(call.bCamera);
  ASSERT_TRUE(spinUntil([&] { return videoHeard["u1"] > 360 && videoHeard["u2"] > 360; }, 40000))
      << videoHeard["u1"] << " " << videoHeard["u2"];
  judged("with a camera");
}

// The relay and LiveKit are told apart by what the server answers to the same first request.
TEST_F(RoomLiveKit, TheRoomSaysWhichProtocolTheServerSpeaks) {
  const QByteArray relaySecret = "relay-secret-for-the-probe-test";
  RoomServer relay(RoomServerConfig{"devkey", relaySecret, {}, 7});
  ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
  struct Case {
    const char* what;
    QString url;
    QString token;
    const char* says;
  };
  const Case cases[] = {
      {"relay", QStringLiteral("ws://127.0.0.1:%1").arg(relay.port()), ::token("devkey", relaySecret, "u3"),
       "speaks relay"},
      {"livekit", server_.url(), token("u3"), "speaks livekit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log("room");
    Room joiner;
    ASSERT_EQ(run(joiner.connect(c.url, c.token)), QString());
    EXPECT_EQ(joiner.localIdentity(), "u3");
    EXPECT_EQ(log.lines.filter(c.says).size(), 1) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.lines.filter(c.token).isEmpty()) << "the token is never logged";
  }
}

}  // namespace

namespace {

// The link's translation on its own, fed the server's frames.
class LinkFeed {
 public:
  LinkFeed() {
    RoomLink::Events events;
    events.message = [this](const control::ServerMessage& m) { got.append(m); };
    events.resumed = [this] { ++resumed; };
    link = std::make_unique<livekit::LiveKitLink>(std::move(events), true);
  }
  void feed(const lk::SignalResponse& r) {
    const std::string bytes = r.SerializeAsString();
    link->onBinary(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  }
  template <typename T>
  QList<T> taken() {
    QList<T> out;
    for (const auto& m : std::exchange(got, {})) {
      if (const T* t = std::get_if<T>(&m)) {
        out << *t;
      }
    }
    return out;
  }
  std::unique_ptr<livekit::LiveKitLink> link;
  QList<control::ServerMessage> got;
  int resumed = 0;
};

lk::ParticipantInfo participant(const char* sid, const char* identity, std::uint32_t version) {
  lk::ParticipantInfo p;
  p.set_sid(sid);
  p.set_identity(identity);
  p.set_state(lk::ParticipantInfo::ACTIVE);
  p.set_version(version);
  return p;
}

void addTrack(lk::ParticipantInfo& p, const char* sid, lk::TrackType type, lk::TrackSource source, bool muted) {
  auto* t = p.add_tracks();
  t->set_sid(sid);
  t->set_type(type);
  t->set_source(source);
  t->set_muted(muted);
  t->set_mime_type(type == lk::AUDIO ? "audio/opus" : "video/VP8");
}

lk::SignalResponse updateOf(const lk::ParticipantInfo& p) {
  lk::SignalResponse r;
  *r.mutable_update()->add_participants() = p;
  return r;
}

}  // namespace

TEST(LiveKitLinkTranslation, ParticipantUpdatesBecomeJoinsTracksMutesAndLeaves) {
  LinkFeed f;
  lk::SignalResponse join;
  join.mutable_join()->mutable_room()->set_name("voice-1");
  *join.mutable_join()->mutable_participant() = participant("PA_me", "u1", 1);
  f.feed(join);
  ASSERT_EQ(f.taken<control::Join>().size(), 1);

  lk::ParticipantInfo bob = participant("PA_bob", "u2", 1);
  f.feed(updateOf(bob));
  const auto joined = f.taken<control::ParticipantJoined>();
  ASSERT_EQ(joined.size(), 1);
  EXPECT_EQ(joined[0].participant.identity, "u2");

  addTrack(bob, "TR_mic", lk::AUDIO, lk::MICROPHONE, false);
  addTrack(bob, "TR_cam", lk::VIDEO, lk::CAMERA, false);
  bob.set_version(2);
  f.feed(updateOf(bob));
  auto published = f.taken<control::TrackPublished>();
  ASSERT_EQ(published.size(), 2);
  EXPECT_EQ(published[0].track.source, TrackSource::Microphone);
  EXPECT_EQ(published[0].track.codec, MediaCodec::Opus);
  EXPECT_EQ(published[1].track.source, TrackSource::Camera);
  EXPECT_EQ(published[1].track.codec, MediaCodec::Vp8);
  EXPECT_NE(published[0].track.id, published[1].track.id);
  EXPECT_EQ(published[0].track.participant, "u2");

  // An older description than the one held changes nothing.
  lk::ParticipantInfo stale = participant("PA_bob", "u2", 1);
  f.feed(updateOf(stale));
  EXPECT_TRUE(f.got.isEmpty());

  bob.mutable_tracks(0)->set_muted(true);
  bob.mutable_tracks()->RemoveLast();
  bob.set_version(3);
  f.feed(updateOf(bob));
  ASSERT_EQ(f.got.size(), 2);
  const auto* unpublished = std::get_if<control::TrackUnpublished>(&f.got[1]);
  ASSERT_TRUE(unpublished);
  EXPECT_EQ(unpublished->track, "TR_cam");
  EXPECT_EQ(unpublished->participant, "u2");
  const auto muted = f.taken<control::TrackMuted>();
  ASSERT_EQ(muted.size(), 1);
  EXPECT_EQ(muted[0].track, "TR_mic");
  EXPECT_TRUE(muted[0].muted);
  f.feed(updateOf(bob));  // the same again: nothing new
  EXPECT_TRUE(f.got.isEmpty());

  bob.mutable_tracks()->Clear();
  addTrack(bob, "TR_mic", lk::AUDIO, lk::MICROPHONE, true);
  bob.set_version(4);
  f.feed(updateOf(bob));
  EXPECT_TRUE(f.got.isEmpty());
  lk::ParticipantInfo gone = participant("PA_bob", "u2", 5);
  gone.set_state(lk::ParticipantInfo::DISCONNECTED);
  f.feed(updateOf(gone));
  const auto left = f.taken<control::ParticipantLeft>();
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(left[0].identity, "u2");
}

TEST(LiveKitLinkTranslation, SpeakerChangesAddUpToTheLoudestFirstList) {
  LinkFeed f;
  lk::SignalResponse join;
  *join.mutable_join()->mutable_participant() = participant("PA_me", "u1", 1);
  *join.mutable_join()->add_other_participants() = participant("PA_b", "u2", 1);
  *join.mutable_join()->add_other_participants() = participant("PA_c", "u3", 1);
  f.feed(join);
  f.got.clear();
  struct Step {
    std::vector<std::tuple<const char*, float, bool>> changes;
    QStringList expected;
  };
  const Step steps[] = {
      {{{"PA_b", 0.2F, true}}, {"u2"}},
      {{{"PA_c", 0.6F, true}}, {"u3", "u2"}},
      {{{"PA_me", 0.4F, true}}, {"u3", "u1", "u2"}},
      // Only what changed comes: the others keep speaking.
      {{{"PA_c", 0.0F, false}}, {"u1", "u2"}},
      {{{"PA_nobody", 0.9F, true}}, {"u1", "u2"}},
      {{{"PA_b", 0.0F, false}, {"PA_me", 0.0F, false}}, {}},
  };
  for (const auto& step : steps) {
    lk::SignalResponse r;
    for (const auto& [sid, level, active] : step.changes) {
      auto* s = r.mutable_speakers_changed()->add_speakers();
      s->set_sid(sid);
      s->set_level(level);
      s->set_active(active);
    }
    f.feed(r);
    const auto lists = f.taken<control::Speakers>();
    ASSERT_EQ(lists.size(), 1);
    QStringList identities;
    for (const auto& s : lists[0].speakers) {
      identities << s.identity;
    }
    EXPECT_EQ(identities, step.expected);
  }
}

TEST(LiveKitLinkTranslation, ALeaveEndsTheRoomOnlyWhenItSaysDisconnect) {
  struct Case {
    lk::LeaveRequest::Action action;
    bool ends;
    bool resumable;
  };
  const Case cases[] = {{lk::LeaveRequest::DISCONNECT, true, true},
                        {lk::LeaveRequest::RESUME, false, true},
                        {lk::LeaveRequest::RECONNECT, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    LinkFeed f;
    lk::SignalResponse join;
    *join.mutable_join()->mutable_participant() = participant("PA_me", "u1", 1);
    f.feed(join);
    f.got.clear();
    lk::SignalResponse leave;
    leave.mutable_leave()->set_reason(lk::DUPLICATE_IDENTITY);
    leave.mutable_leave()->set_action(c.action);
    f.feed(leave);
    const auto leaves = f.taken<control::Leave>();
    ASSERT_EQ(leaves.size(), c.ends ? 1 : 0);
    if (c.ends) {
      EXPECT_EQ(leaves[0].reason, static_cast<int>(DisconnectReason::DuplicateIdentity));
    }
    EXPECT_EQ(f.link->canResume(), c.resumable);
  }
}

// The server asks for a resume when a media connection of ours timed out. webrtcbin cannot restart
// ICE, so a resume that finds its connections not up (here they have no far side, and never come
// up) is not taken for one that brought the media back: the link joins afresh.
TEST(LiveKitLinkTranslation, AResumeWithMediaConnectionsThatAreNotUpJoinsAfresh) {
  LinkFeed f;
  lk::SignalResponse join;
  *join.mutable_join()->mutable_participant() = participant("PA_me", "u1", 1);
  f.feed(join);
  ASSERT_TRUE(spinUntil([&] { return f.link->publisher() && f.link->subscriber(); }));
  lk::SignalResponse leave;
  leave.mutable_leave()->set_reason(lk::CONNECTION_TIMEOUT);
  leave.mutable_leave()->set_action(lk::LeaveRequest::RESUME);
  f.feed(leave);
  ASSERT_TRUE(f.link->canResume());
  ASSERT_NE(f.link->subscriber()->connectionState(), webrtc::ConnectionState::Connected);
  lk::SignalResponse answer;
  answer.mutable_reconnect();
  f.feed(answer);
  EXPECT_EQ(f.resumed, 0) << "a resume whose media stays down is no resume";
  EXPECT_FALSE(f.link->canResume());
  const auto query = f.link->reconnectQuery(true);
  EXPECT_FALSE(query.contains(qMakePair(QStringLiteral("reconnect"), QStringLiteral("1"))))
      << "the next connection is a fresh join";
}

TEST(LiveKitLinkTranslation, TheRoomHearsOfAJoinBeforeItsMediaConnectionsAreBuilt) {
  // Building the two connections takes a while; what the join's handlers ask for (a subscription
  // above all) goes out before, and their data waits for the channels, unless they left.
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "left in the join" : "stays");
    RoomLink::Events events;
    std::unique_ptr<livekit::LiveKitLink> link;
    QList<control::ServerMessage> got;
    bool builtAtJoin = true;
    events.message = [&](const control::ServerMessage& m) {
      got.append(m);
      if (std::holds_alternative<control::Join>(m)) {
        builtAtJoin = link->publisher() != nullptr || link->subscriber() != nullptr;
        link->send(control::SendData{QStringLiteral("c1"), QStringLiteral("control"), true, {}, "hello"});
        if (leaves) {
          link->send(control::Leave{});
        }
      }
    };
    link = std::make_unique<livekit::LiveKitLink>(std::move(events), false);
    lk::SignalResponse join;
    *join.mutable_join()->mutable_participant() = participant("PA_me", "u1", 1);
    const std::string bytes = join.SerializeAsString();
    link->onBinary(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    QCoreApplication::processEvents();
    EXPECT_FALSE(builtAtJoin);
    EXPECT_EQ(link->publisher() != nullptr, !leaves);
    EXPECT_EQ(link->subscriber() != nullptr, !leaves);
    const bool failedData = std::any_of(got.begin(), got.end(), [](const control::ServerMessage& m) {
      const auto* ack = std::get_if<control::DataAck>(&m);
      return ack && ack->cid == QLatin1String("c1") && !ack->ok;
    });
    EXPECT_EQ(failedData, leaves) << "the data waits for the new channels";
  }
}
