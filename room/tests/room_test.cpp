// Two or more room clients against an in-process room server on 127.0.0.1.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <variant>

#include "room/client/room.h"
#include "room/server/room_server.h"
#include "room/token.h"
#include "tests/support/dev_server.h"

using namespace tovrin::room;

namespace {

const QByteArray kSecret = "test-secret-for-rooms";

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "room_net_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

bool waitUntil(const std::function<bool()>& done, int limitMs = 10000) {
  return tovrin::testing::spinUntil(done, limitMs);
}

template <typename T>
T run(QCoro::Task<T> task, int limitMs = 15000) {
  std::optional<T> result;
  auto done = task.then([&](T value) { result = std::move(value); });
  EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, limitMs)) << "the operation did not finish";
  return result.value_or(T{});
}

QString token(const QString& identity, const QString& room = "stream-1", bool publishData = true, qint64 ttl = 3600) {
  TokenClaims c;
  c.issuer = "devkey";
  c.identity = identity;
  c.name = identity.toUpper();
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + ttl;
  c.video.room = room;
  c.video.roomJoin = true;
  c.video.canPublish = true;
  c.video.canSubscribe = true;
  c.video.canPublishData = publishData;
  return mint_token(c, kSecret);
}

// With `room`, the unit comes as the encoder hands it on: behind room for a transport's header.
tovrin::media::EncodedUnit unit(std::uint32_t ts, bool key, std::size_t size = 3000, std::size_t room = 0) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(room + size, std::uint8_t{0xEE});
  for (std::size_t i = 0; i < size; ++i) {
    (*bytes)[room + i] = static_cast<std::uint8_t>((ts + i) & 0xFF);
  }
  return {tovrin::media::SharedBytes::behindRoom(std::move(bytes), room), ts, tovrin::media::VideoCodec::H264, key};
}

class RoomNet : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    startServer(0);
  }

  void startServer(quint16 port) {
    server_ = std::make_unique<RoomServer>(RoomServerConfig{"devkey", kSecret, {}, 7});
    ASSERT_TRUE(server_->listen(QHostAddress::LocalHost, port));
    url_ = QStringLiteral("ws://127.0.0.1:%1").arg(server_->port());
  }

  std::unique_ptr<Room> join(const QString& identity, RoomOptions options = {}) {
    auto room = std::make_unique<Room>();
    const QString error = run(room->connect(url_, token(identity), options));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return room;
  }

  std::unique_ptr<RoomServer> server_;
  QString url_;
};

TEST_F(RoomNet, PublishSubscribeMuteAndLeave) {
  auto a = join("ann");
  auto b = join("bob");
  EXPECT_TRUE(waitUntil([&] { return b->remoteParticipant("ann") && a->remoteParticipant("bob"); }));
  EXPECT_EQ(b->remoteParticipant("ann")->name(), "ANN");

  QList<ReceivedEncodedFrame> got;
  RemoteTrackPublication* seen = nullptr;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant* from) {
    EXPECT_EQ(from->identity(), "ann");
    seen = pub;
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame& f) { got << f; });
  });
  auto source = std::make_shared<EncodedVideoSource>(1280, 720);
  const PublishResult published =
      run(a->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264, 6'000'000, 30}));
  ASSERT_TRUE(published.error.isEmpty()) << published.error.toStdString();
  ASSERT_TRUE(waitUntil([&] { return seen != nullptr; }));
  EXPECT_EQ(seen->info().source, TrackSource::ScreenShare);
  EXPECT_EQ(seen->info().width, 1280);
  // The server asks the publisher for a keyframe when someone subscribes.
  EXPECT_TRUE(waitUntil([&] { return source->takeKeyframeRequest(); }));

  for (std::uint32_t i = 0; i < 30; ++i) {
    EXPECT_TRUE(source->captureEncodedFrame(unit(1000 + i * 3000, i % 10 == 0)));
  }
  ASSERT_TRUE(waitUntil([&] { return got.size() == 30; }));
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(got[i].timestamp, 1000u + static_cast<std::uint32_t>(i) * 3000);
    EXPECT_EQ(got[i].keyframe, i % 10 == 0);
    EXPECT_FALSE(got[i].afterGap);
    EXPECT_EQ(*got[i].data, *unit(got[i].timestamp, false).data);
  }

  seen->requestKeyframe();
  EXPECT_TRUE(waitUntil([&] { return source->takeKeyframeRequest(); }));

  bool mutedSeen = false;
  QObject::connect(b.get(), &Room::trackMuted, [&](RemoteTrackPublication*, bool m) { mutedSeen = m; });
  a->setTrackMuted(published.sid, true);
  EXPECT_TRUE(waitUntil([&] { return mutedSeen; }));

  bool unpublished = false;
  QObject::connect(b.get(), &Room::trackUnpublished, [&] { unpublished = true; });
  EXPECT_EQ(run(a->unpublishTrack(published.sid)), QString());
  EXPECT_TRUE(waitUntil([&] { return unpublished; }));
  EXPECT_FALSE(source->captureEncodedFrame(unit(99, true))) << "an unpublished source takes nothing";

  bool left = false;
  QObject::connect(b.get(), &Room::participantDisconnected,
                   [&](RemoteParticipant* p) { left = p->identity() == "ann"; });
  std::optional<DisconnectReason> aReason;
  QObject::connect(a.get(), &Room::disconnected, [&](DisconnectReason r) { aReason = r; });
  a->disconnect();
  EXPECT_TRUE(waitUntil([&] { return left && aReason.has_value(); }));
  EXPECT_EQ(*aReason, DisconnectReason::ClientInitiated);
}

// A receiver that lost units keeps asking for a keyframe while only delta units come: a request
// can go unanswered (a media server passes on one a second, and a loss can take the keyframe
// itself), and one request alone left the picture frozen until the sender's next keyframe.
TEST_F(RoomNet, AReceiverAfterAGapAsksAgainUntilAKeyframeComes) {
  auto a = join("ann");
  auto b = join("bob");
  bool keyAfterGap = false;
  bool inGap = false;
  int frames = 0;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame& f) {
      ++frames;
      inGap = inGap || f.afterGap;
      keyAfterGap = keyAfterGap || (inGap && f.keyframe);
    });
  });
  auto source = std::make_shared<EncodedVideoSource>(640, 360);
  ASSERT_TRUE(
      run(a->publishVideo(source, {"camera", TrackSource::Camera, MediaCodec::H264, 1'000'000, 30})).error.isEmpty());
  // Delta units at 30 a second; the first request after the loss is left unanswered.
  int requests = 0;
  std::uint32_t ts = 0;
  QTimer feed;
  QObject::connect(&feed, &QTimer::timeout, [&] {
    bool key = ts == 0;
    if (source->takeKeyframeRequest() && inGap && ++requests > 1) {
      key = true;
    }
    source->captureEncodedFrame(unit(ts += 3000, key, 300));
  });
  feed.start(33);
  ASSERT_TRUE(waitUntil([&] { return frames > 10; })) << "no media flowed";
  server_->setLinkShape("stream-1", "ann", LinkShape{0, 100.0, 0});
  ASSERT_TRUE(waitUntil([&] { return server_->counters().droppedShaped > 3; }));
  server_->setLinkShape("stream-1", "ann", LinkShape{});
  ASSERT_TRUE(waitUntil([&] { return inGap; }));
  EXPECT_TRUE(waitUntil([&] { return keyAfterGap; }, 10000)) << requests << " keyframe requests after the gap";
}

// The receiver copies each unit into the buffer of the one before once nobody holds that: units of
// any size arrive whole, and one a receiver keeps is never written over. Units the encoder left
// room in front of go out with the header in that room, and the sender's bytes stay as they were.
TEST_F(RoomNet, UnitsOfChangingSizesArriveWholeAndAKeptUnitStaysAsItCame) {
  auto a = join("ann");
  auto b = join("bob");
  std::vector<std::vector<std::uint8_t>> got;
  tovrin::media::SharedBytes kept;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame& f) {
      got.emplace_back(f.data->begin(), f.data->end());
      if (got.size() == 2) {
        kept = f.data;
      }
    });
  });
  auto source = std::make_shared<EncodedVideoSource>(1280, 720);
  ASSERT_TRUE(run(a->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264})).error.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return source->takeKeyframeRequest(); }));
  const std::size_t sizes[] = {3000, 40, 5000, 1, 2000, 5000, 64 * 1024};
  std::vector<tovrin::media::EncodedUnit> sent;
  std::vector<std::vector<std::uint8_t>> before;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::size_t room = i % 2 == 0 ? tovrin::media::kHeaderRoom : 0;
    sent.push_back(unit(static_cast<std::uint32_t>(7 + i * 3000), i == 0, sizes[i], room));
    before.emplace_back(sent.back().data->begin(), sent.back().data->end());
    EXPECT_TRUE(source->captureEncodedFrame(sent.back()));
  }
  ASSERT_TRUE(waitUntil([&] { return got.size() == std::size(sizes); }));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], before[i]) << "unit " << i;
    EXPECT_EQ(*sent[i].data, before[i]) << "unit " << i;
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *sent[1].data);
}

TEST_F(RoomNet, DataReachesOnlyTheNamedIdentityWithTheServersSenderName) {
  auto a = join("ann");
  auto b = join("bob");
  auto c = join("cat");
  ASSERT_TRUE(waitUntil([&] { return a->remoteParticipants().size() == 2; }));
  QList<std::pair<QByteArray, QString>> atB;
  QList<QByteArray> atC;
  QObject::connect(b.get(), &Room::dataReceived, [&](const QByteArray& p, const QString& topic, const QString& from) {
    EXPECT_EQ(topic, "control");
    atB << std::pair{p, from};
  });
  QObject::connect(c.get(), &Room::dataReceived,
                   [&](const QByteArray& p, const QString&, const QString&) { atC << p; });
  EXPECT_EQ(run(a->publishData("\x01\x02record", "control", true, {"bob"})), QString());
  EXPECT_EQ(run(a->publishData("to-all", "control", false)), QString());
  ASSERT_TRUE(waitUntil([&] { return atB.size() == 2 && atC.size() == 1; }));
  EXPECT_EQ(atB[0].first, QByteArray("\x01\x02record"));
  EXPECT_EQ(atB[0].second, "ann");
  EXPECT_EQ(atC[0], QByteArray("to-all"));

  // A room that goes before the receipt of a reliable message still answers it, so the task that
  // waits for it ends instead of staying suspended for good.
  auto late = a->publishData("late", "control", true, {"bob"});
  a.reset();
  EXPECT_EQ(run(std::move(late)), QStringLiteral("the room is gone"));

  // Without the data grant a reliable message is refused.
  auto mute = std::make_unique<Room>();
  ASSERT_EQ(run(mute->connect(url_, token("dan", "stream-1", false))), QString());
  EXPECT_FALSE(run(mute->publishData("x", "control", true)).isEmpty());
}

TEST_F(RoomNet, RefusedTokensSayWhyWithoutTheToken) {
  const QString expired = token("ann", "stream-1", true, -60);
  const QString wrongKey = [] {
    TokenClaims c;
    c.issuer = "devkey";
    c.identity = "ann";
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + 60;
    c.video.room = "stream-1";
    c.video.roomJoin = true;
    return mint_token(c, "not-the-secret");
  }();
  for (const QString& t : {expired, wrongKey, QString("garbage")}) {
    Room room;
    const QString error = run(room.connect(url_, t));
    EXPECT_TRUE(error.startsWith("refused: ")) << error.toStdString();
    EXPECT_FALSE(error.contains(t)) << "the token leaked into the error";
    EXPECT_EQ(room.state(), ConnectionState::Disconnected);
  }
  EXPECT_EQ(server_->counters().refusedJoins, 3u);
}

TEST_F(RoomNet, RemovalRoomDeletionAndDuplicateIdentityEndWithTheirReasons) {
  struct Case {
    const char* what;
    std::function<void()> act;
    DisconnectReason reason;
  };
  std::unique_ptr<Room> a;
  const Case cases[] = {
      {"removed", [&] { server_->removeParticipant("stream-1", "ann"); }, DisconnectReason::ParticipantRemoved},
      {"room deleted", [&] { server_->deleteRoom("stream-1"); }, DisconnectReason::RoomDeleted},
      {"duplicate",
       [&] {
         static std::unique_ptr<Room> twin;
         twin = join("ann");
       },
       DisconnectReason::DuplicateIdentity},
      {"shutdown", [&] { server_->shutdown(); }, DisconnectReason::ServerShutdown},
  };
  for (const auto& c : cases) {
    a = join("ann");
    std::optional<DisconnectReason> reason;
    bool reconnecting = false;
    QObject::connect(a.get(), &Room::disconnected, [&](DisconnectReason r) { reason = r; });
    QObject::connect(a.get(), &Room::reconnecting, [&] { reconnecting = true; });
    c.act();
    EXPECT_TRUE(waitUntil([&] { return reason.has_value(); })) << c.what;
    EXPECT_EQ(reason.value_or(DisconnectReason::Unknown), c.reason) << c.what;
    EXPECT_FALSE(reconnecting) << c.what << ": a deliberate end is not a dropped link";
  }
}

TEST_F(RoomNet, ClientsComeBackAfterTheServerRestarts) {
  RoomOptions fast;
  fast.reconnectDelayMs = 100;
  fast.reconnectAttempts = 50;
  auto a = join("ann", fast);
  auto b = join("bob", fast);
  // Count audio from whatever publication of ann's bob is subscribed to, old or new.
  int frames = 0;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&](const PcmFrame&) { ++frames; });
  });
  auto source = std::make_shared<AudioSource>(48000, 2);
  ASSERT_TRUE(run(a->publishAudio(source, {"game-audio", TrackSource::ScreenShareAudio})).error.isEmpty());
  std::vector<std::int16_t> piece(480 * 2, 100);
  const auto feedUntilHeard = [&] {
    frames = 0;
    return waitUntil(
        [&] {
          source->captureFrame(piece.data(), 480);
          return frames > 0;
        },
        20000);
  };
  ASSERT_TRUE(feedUntilHeard());

  bool aBack = false;
  bool bBack = false;
  QObject::connect(a.get(), &Room::reconnected, [&] { aBack = true; });
  QObject::connect(b.get(), &Room::reconnected, [&] { bBack = true; });
  const quint16 port = server_->port();
  server_.reset();
  startServer(port);
  ASSERT_TRUE(waitUntil([&] { return aBack && bBack; }, 20000));
  EXPECT_EQ(a->state(), ConnectionState::Connected);
  EXPECT_TRUE(feedUntilHeard()) << "ann's track was not published and subscribed again";
}

TEST_F(RoomNet, ATonePublishedAsPcmArrivesDecodedAtItsLevel) {
  auto a = join("ann");
  auto b = join("bob");
  std::vector<std::int16_t> heard;
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::pcmFrame, [&](const PcmFrame& f) {
      EXPECT_EQ(f.sampleRate, 48000);
      ASSERT_EQ(f.channels, 2);
      for (int i = 0; i < f.samplesPerChannel; ++i) {
        heard.push_back(f.samples[i * 2]);
      }
    });
  });
  auto source = std::make_shared<AudioSource>(48000, 2);
  ASSERT_TRUE(run(a->publishAudio(source, {"game-audio", TrackSource::ScreenShareAudio})).error.isEmpty());
  ASSERT_TRUE(waitUntil([&] {
    return !b->remoteParticipants().isEmpty() && b->remoteParticipants()[0]->trackPublications().size() == 1 &&
           b->remoteParticipants()[0]->trackPublications()[0]->subscribed();
  }));

  constexpr double kAmp = 0.3;
  std::vector<std::int16_t> piece(480 * 2);
  long n = 0;
  for (int k = 0; k < 100; ++k) {  // one second in 10 ms pieces
    for (int i = 0; i < 480; ++i, ++n) {
      const auto v = static_cast<std::int16_t>(kAmp * 32767 * std::sin(2 * std::numbers::pi * 1000.0 * n / 48000.0));
      piece[i * 2] = v;
      piece[i * 2 + 1] = v;
    }
    source->captureFrame(piece.data(), 480);
  }
  ASSERT_TRUE(waitUntil([&] { return heard.size() >= 48000; }));
  // Judge the second half, after the codec has settled.
  double sum = 0;
  int crossings = 0;
  for (std::size_t i = 24000; i < 48000; ++i) {
    sum += static_cast<double>(heard[i]) * heard[i];
    crossings += (heard[i - 1] < 0) != (heard[i] < 0);
  }
  const double rms = std::sqrt(sum / 24000) / 32768.0;
  const double expected = kAmp / std::sqrt(2.0);
  EXPECT_NEAR(20 * std::log10(rms), 20 * std::log10(expected), 3.0);
  EXPECT_NEAR(crossings / 2.0 / 0.5, 1000.0, 20.0);  // still a 1 kHz tone
}

TEST_F(RoomNet, AShapedLinkGetsATargetAtOrBelowItsCapAndDropsTheExcess) {
  auto a = join("ann");
  auto b = join("bob");
  auto source = std::make_shared<EncodedVideoSource>(640, 360);
  ASSERT_TRUE(run(a->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264})).error.isEmpty());
  EXPECT_TRUE(waitUntil([&] { return source->targetBitrateBps() > 1'000'000; })) << "uncapped links get plenty";
  server_->setLinkShape("stream-1", "ann", LinkShape{1000, 0, 0});
  EXPECT_TRUE(waitUntil([&] { return source->targetBitrateBps() > 0 && source->targetBitrateBps() <= 1'000'000; }));

  // A burst of 2 MB is far past what half a second of 1,000 kbit/s lets through.
  for (std::uint32_t i = 0; i < 40; ++i) {
    source->captureEncodedFrame(unit(i * 3000, i == 0, 50'000));
  }
  EXPECT_TRUE(waitUntil([&] { return server_->counters().droppedShaped > 0; }));
}

TEST_F(RoomNet, TheServerSurvivesMalformedFramesAndForeignTracks) {
  auto b = join("bob");
  QWebSocket raw;
  QUrl u(url_ + "/rtc");
  QUrlQuery q;
  q.addQueryItem("access_token", token("eve"));
  u.setQuery(q);
  raw.open(u);
  ASSERT_TRUE(waitUntil([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
  raw.sendTextMessage("{not json");
  raw.sendTextMessage(R"({"type":"no_such_thing"})");
  raw.sendBinaryMessage(QByteArray(5, '\0'));
  MediaHeader h;
  h.kind = TrackKind::Video;
  h.codec = MediaCodec::H264;
  h.track = 424242;  // not eve's
  raw.sendBinaryMessage(encode_media(h, QByteArray(100, 'x')));
  ASSERT_TRUE(waitUntil([&] { return server_->counters().badFrames >= 3 && server_->counters().foreignTracks >= 1; }));
  // Still serving: a new participant joins and is seen.
  auto c = join("cat");
  EXPECT_TRUE(waitUntil([&] { return b->remoteParticipant("cat") != nullptr; }));
}

// An encoder that notes what the source hands it and passes the unit on.
class NotingEncoder final : public VideoEncoder {
 public:
  int InitEncode(const VideoCodecSettings*, const EncoderSettings&) override { return WEBRTC_VIDEO_CODEC_OK; }
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>*) override {
    captureTimesUs.push_back(frame.timestamp_us);
    EncodedImage image;
    image.data = std::make_shared<const std::vector<std::uint8_t>>(4, 1);
    image.size = 4;
    image.rtp_timestamp = frame.rtp_timestamp;
    callback_->OnEncodedImage(image, nullptr);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters& parameters) override { rates.push_back(parameters); }
  std::vector<std::int64_t> captureTimesUs;
  std::vector<RateControlParameters> rates;

 private:
  EncodedImageCallback* callback_ = nullptr;
};

TEST_F(RoomNet, ASourcesEncoderGetsEachUnitsCaptureTimeAndTheRoomsRateTargets) {
  auto a = join("ann");
  auto source = std::make_shared<EncodedVideoSource>(64, 48);
  auto encoder = std::make_unique<NotingEncoder>();
  NotingEncoder* noted = encoder.get();
  source->setEncoder(
      std::move(encoder), [](const tovrin::media::EncodedUnit&) { return I420Buffer::create_black(2, 2); }, 30.0);
  ASSERT_TRUE(run(a->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264, 1'000'000, 30}))
                  .error.isEmpty());
  EXPECT_TRUE(source->captureEncodedFrame(unit(3000, true), 1'234'567));
  EXPECT_TRUE(source->captureEncodedFrame(unit(6000, false), 1'267'900));
  EXPECT_EQ(noted->captureTimesUs, (std::vector<std::int64_t>{1'234'567, 1'267'900}));
  // The server tells each publisher its target every 200 ms (a link not yet measured starts at
  // the same rate as a stream); the room hands it to the encoder.
  ASSERT_TRUE(waitUntil([&] { return !noted->rates.empty(); }));
  EXPECT_EQ(noted->rates.front().adjusted_sum_bps(), static_cast<std::uint32_t>(UplinkEstimate::kStartBps));
  EXPECT_EQ(noted->rates.front().framerate_fps, 30.0);
}

// A member that writes WebSocket frames as fast as it can and never reads what comes back.
class DeafClient {
 public:
  bool open(quint16 port, const QString& token) {
    socket_.setReadBufferSize(4096);  // once full, nothing more is taken from the system
    socket_.connectToHost(QHostAddress::LocalHost, port);
    if (!waitUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; })) {
      return false;
    }
    socket_.write("GET /rtc?access_token=" + token.toUtf8() +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Only the answer's head is read; what follows it stays unread.
    qsizetype end = -1;
    if (!waitUntil([&] { return (end = socket_.peek(4096).indexOf("\r\n\r\n")) >= 0; })) {
      return false;
    }
    return socket_.read(end + 4).startsWith("HTTP/1.1 101");
  }
  void text(const QString& message) { socket_.write(frame(message.toUtf8())); }
  bool connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
  qint64 unsent() const { return socket_.bytesToWrite(); }

 private:
  // A masked client text frame.
  static QByteArray frame(const QByteArray& payload) {
    QByteArray out;
    out.append(static_cast<char>(0x81));
    const auto size = static_cast<quint64>(payload.size());
    if (size < 126) {
      out.append(static_cast<char>(0x80 | size));
    } else {
      const int bytes = size <= 0xFFFF ? 2 : 8;
      out.append(static_cast<char>(0x80 | (bytes == 2 ? 126 : 127)));
      for (int i = bytes - 1; i >= 0; --i) {
        out.append(static_cast<char>((size >> (8 * i)) & 0xFF));
      }
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i) {
      out.append(static_cast<char>(payload[i] ^ mask[i % 4]));
    }
    return out;
  }
  QTcpSocket socket_;
};

// The flooder asks for the streamer's video and never reads it, while data of the largest size goes
// to all. Once the server has started dropping what waits for it, it also floods the server with
// subscriptions (each asking the streamer for a keyframe) and pings whose answers it leaves unread:
// let go for flooding before its backlog filled, it would leave nothing to check there.
TEST_F(RoomNet, AFloodingMemberIsLetGoWhileTheOthersKeepTheirMedia) {
  auto streamer = join("ann");
  auto viewer = join("bob");
  int received = 0;
  RemoteTrackPublication* seen = nullptr;
  QObject::connect(viewer.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    seen = pub;
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame&) { ++received; });
  });
  auto source = std::make_shared<EncodedVideoSource>(1280, 720);
  const PublishResult published =
      run(streamer->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264, 6'000'000, 30}));
  ASSERT_TRUE(published.error.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return seen != nullptr; }));

  DeafClient flooder;
  ASSERT_TRUE(flooder.open(server_->port(), token("eve")));
  ASSERT_TRUE(waitUntil([&] { return server_->participants("stream-1").contains("eve"); }));
  const QString subscribe = control::write_message(control::ClientMessage{control::Subscribe{published.sid, true, {}}});
  const QString data = control::write_message(
      control::ClientMessage{control::SendData{"c1", "chat", true, {}, QByteArray(kMaxDataPayload, 'x')}});
  const QString ping = control::write_message(control::ClientMessage{control::Ping{1}});
  flooder.text(subscribe);
  constexpr int kUnits = 200;  // 64 KiB each: more than the server keeps unsent for a receiver
  int sent = 0;
  QTimer feeding;
  QObject::connect(&feeding, &QTimer::timeout, [&] {
    if (sent < kUnits && source->captureEncodedFrame(unit(1000 + sent * 3000, sent == 0, 64 * 1024))) {
      ++sent;
    }
    for (int i = 0; i < 50 && flooder.connected() && server_->counters().droppedBacklog > 0; ++i) {
      flooder.text(subscribe);
      flooder.text(ping);
    }
    for (int i = 0; i < 2 && flooder.connected(); ++i) {
      flooder.text(data);
    }
  });
  feeding.start(10);
  EXPECT_TRUE(waitUntil([&] { return !server_->participants("stream-1").contains("eve"); }, 60000))
      << "dropped unread: " << server_->counters().droppedFlood;
  // Every unit the streamer sent reached the viewer, flood or not.
  ASSERT_TRUE(waitUntil([&] { return sent == kUnits && received == kUnits; }, 30000)) << sent << " " << received;
  feeding.stop();
  EXPECT_EQ(server_->counters().floodersDropped + server_->counters().stalledDropped, 1u);
  EXPECT_GT(server_->counters().droppedBacklog, 0u) << "what the flooder did not read was not kept";
  EXPECT_EQ(server_->participants("stream-1"), (QStringList{"ann", "bob"}));
}

// A member on a plain WebSocket that reads everything and counts the server's messages by type.
class RawMember {
 public:
  bool open(const QString& url, const QString& token) {
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
      const auto m = control::read_server_message(text);
      if (!m) {
        return;
      }
      std::visit([this](const auto& v) { onMessage(v); }, *m);
    });
    QUrl u(url + "/rtc");
    QUrlQuery q;
    q.addQueryItem("access_token", token);
    u.setQuery(q);
    socket_.open(u);
    return waitUntil([&] { return joined_; });
  }
  void send(const control::ClientMessage& m) { sendText(control::write_message(m)); }
  void sendText(const QString& text) { socket_.sendTextMessage(text); }
  // What arrives is still read off the socket, only no longer parsed: a member that only sends
  // need not pay for reading the others' large messages.
  void ignoreMessages() { QObject::disconnect(&socket_, &QWebSocket::textMessageReceived, nullptr, nullptr); }
  void sendBinary(const QByteArray& frame) { socket_.sendBinaryMessage(frame); }
  qint64 unsent() const { return socket_.bytesToWrite(); }
  // Sends a request that is always answered and waits for its answer: what went before is done.
  bool settle() {
    const QString track = QStringLiteral("TR_none%1").arg(++barriers_);
    send(control::Unpublish{track});
    return waitUntil([&] { return lastUnpublished_ == track; });
  }
  int pongs = 0;
  int keyframeRequests = 0;
  QString published;
  std::optional<qint64> targetBps;
  std::uint32_t trackId = 0;

 private:
  template <typename T>
  void onMessage(const T& m) {
    if constexpr (std::is_same_v<T, control::Join>) {
      joined_ = true;
    } else if constexpr (std::is_same_v<T, control::Pong>) {
      ++pongs;
    } else if constexpr (std::is_same_v<T, control::KeyframeRequest>) {
      ++keyframeRequests;
    } else if constexpr (std::is_same_v<T, control::Published>) {
      published = m.track.sid;
      trackId = m.track.id;
    } else if constexpr (std::is_same_v<T, control::TargetBitrate>) {
      targetBps = m.bps;
    } else if constexpr (std::is_same_v<T, control::Unpublished>) {
      lastUnpublished_ = m.track;
    }
  }
  QWebSocket socket_;
  bool joined_ = false;
  int barriers_ = 0;
  QString lastUnpublished_;
};

// Pings beyond a member's budget go unanswered, and its keyframe requests reach the publisher at
// most twice a second whatever it sends: the publisher's keyframes cost every viewer.
TEST_F(RoomNet, AMembersPingsAndKeyframeRequestsAreServedWithinItsBudget) {
  RawMember streamer;
  ASSERT_TRUE(streamer.open(url_, token("ann")));
  streamer.send(control::Publish{"v", TrackKind::Video, TrackSource::ScreenShare, "screen", MediaCodec::H264, 64, 48});
  ASSERT_TRUE(waitUntil([&] { return !streamer.published.isEmpty(); }));
  RawMember eve;
  ASSERT_TRUE(eve.open(url_, token("eve")));

  for (int i = 0; i < 100; ++i) {
    eve.send(control::Ping{i});
  }
  ASSERT_TRUE(eve.settle());
  EXPECT_GE(eve.pongs, 10);
  EXPECT_LT(eve.pongs, 50) << "every ping was answered";
  EXPECT_GE(server_->counters().droppedBudget, 50u);
  // The budget comes back with time.
  const int answered = eve.pongs;
  QElapsedTimer since;
  since.start();
  EXPECT_TRUE(waitUntil([&] {
    if (since.elapsed() > 100) {
      eve.send(control::Ping{0});
      since.restart();
    }
    return eve.pongs > answered;
  }));

  eve.send(control::Subscribe{streamer.published, true, {}});
  QElapsedTimer asking;
  asking.start();
  int asked = 0;
  QTimer ask;
  QObject::connect(&ask, &QTimer::timeout, [&] {
    if (asked < 100) {
      eve.send(control::KeyframeRequest{streamer.published});
      ++asked;
    }
  });
  ask.start(10);
  ASSERT_TRUE(waitUntil([&] { return asked == 100; }, 30000));
  ASSERT_TRUE(eve.settle());
  ASSERT_TRUE(streamer.settle());
  const qint64 spanMs = asking.elapsed();
  EXPECT_GE(streamer.keyframeRequests, 2);
  EXPECT_LE(streamer.keyframeRequests, 2 + spanMs / 500) << "over " << spanMs << " ms";
}

// A publisher whose frames reach the server later and later, as behind a line narrower than what
// it sends, hears a target below what arrives; once its queue has drained the target climbs again.
TEST_F(RoomNet, APublishersTargetFollowsWhatItsUploadCarries) {
  RawMember streamer;
  ASSERT_TRUE(streamer.open(url_, token("ann")));
  streamer.send(control::Publish{"v", TrackKind::Video, TrackSource::ScreenShare, "screen", MediaCodec::H264, 64, 48});
  ASSERT_TRUE(waitUntil([&] { return streamer.trackId != 0; }));
  ASSERT_TRUE(waitUntil([&] { return streamer.targetBps.has_value(); }));

  // 30 frames of 15 kB a second arrive: 3.6 Mbit/s, less than a link not yet measured is given. While `growing`, each
  // second they wait 300 ms more than the one before; then the queue drains as fast.
  constexpr qint64 kArrivingBps = 30 * 15'000 * 8;
  EXPECT_GT(*streamer.targetBps, kArrivingBps);
  QElapsedTimer clock;
  clock.start();
  bool growing = true;
  double lagMs = 0;
  qint64 lastMs = 0;
  MediaHeader h;
  h.kind = TrackKind::Video;
  h.codec = MediaCodec::H264;
  h.track = streamer.trackId;
  const QByteArray payload(15'000, '\x11');
  QTimer sender;
  QObject::connect(&sender, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    lagMs = std::max(0.0, lagMs + (growing ? 0.3 : -0.3) * static_cast<double>(now - lastMs));
    lastMs = now;
    h.flags = h.sequence == 0 ? kFlagKeyframe : 0;
    h.timestamp = static_cast<std::uint32_t>((static_cast<double>(now) - lagMs) * 90);
    streamer.sendBinary(encode_media(h, payload));
    ++h.sequence;
  });
  sender.start(33);

  ASSERT_TRUE(waitUntil([&] { return *streamer.targetBps <= kArrivingBps; }, 15000))
      << "the target stayed at " << *streamer.targetBps << " bit/s";
  EXPECT_GE(*streamer.targetBps, kArrivingBps / 2) << "cut far below what arrives";
  growing = false;
  const qint64 low = *streamer.targetBps;
  ASSERT_TRUE(waitUntil([&] { return lagMs == 0 && *streamer.targetBps > low; }, 30000))
      << "the target stayed at " << *streamer.targetBps << " bit/s after the queue drained";
}

// A streamer on a busy machine encodes later and later (its capture stamps fall behind by 300 ms
// more each second) on a clear link: its units carry when they went onto the link, so its target
// does not fall, and the viewer gets the units as they were encoded.
TEST_F(RoomNet, AStreamerWhoseEncoderFallsBehindKeepsItsTargetOnAClearLink) {
  auto streamer = join("ann");
  auto viewer = join("bob");
  int received = 0;
  int mangled = 0;
  QObject::connect(viewer.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame& f) {
      ++received;
      mangled += *f.data == *unit(f.timestamp, false, 15'000).data ? 0 : 1;
    });
  });
  auto source = std::make_shared<EncodedVideoSource>(1280, 720);
  ASSERT_TRUE(run(streamer->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264, 8'000'000, 30}))
                  .error.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return source->targetBitrateBps() > 0; }));

  QElapsedTimer clock;
  clock.start();
  std::int64_t lowest = INT64_MAX;
  std::uint32_t sent = 0;
  QTimer encoder;
  QObject::connect(&encoder, &QTimer::timeout, [&] {
    lowest = std::min(lowest, source->targetBitrateBps());
    const double behindMs = 0.3 * static_cast<double>(clock.elapsed());
    const auto stamp = static_cast<std::uint32_t>((static_cast<double>(clock.elapsed()) - behindMs) * 90);
    source->captureEncodedFrame(unit(stamp, sent++ % 30 == 0, 15'000, tovrin::media::kHeaderRoom));
  });
  encoder.start(33);
  // Six seconds of units: behind by 1.8 s at the end, far past what a queue is cut at; by then a
  // clear link has also been given more.
  ASSERT_TRUE(
      waitUntil([&] { return received >= 180 && source->targetBitrateBps() > UplinkEstimate::kStartBps; }, 30000))
      << received << " units, the target at " << source->targetBitrateBps() << " bit/s";
  EXPECT_GE(lowest, UplinkEstimate::kStartBps);
  EXPECT_EQ(mangled, 0);
}

// Four members each at a third of the per-connection budget send large data messages to all:
// counted by the copies it makes, each one's data is bounded, and data yields to media at every
// receiver, so the viewer keeps its media.
TEST_F(RoomNet, DataSentToEveryoneByManyMembersLeavesAViewerItsMedia) {
  auto streamer = join("ann");
  auto viewer = join("bob");
  QList<std::uint32_t> received;
  RemoteTrackPublication* seen = nullptr;
  QObject::connect(viewer.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    seen = pub;
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame,
                     [&](const ReceivedEncodedFrame& f) { received << f.timestamp; });
  });
  int dataSeen = 0;
  QObject::connect(viewer.get(), &Room::dataReceived, [&] { ++dataSeen; });
  auto source = std::make_shared<EncodedVideoSource>(1280, 720);
  const PublishResult published =
      run(streamer->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264, 6'000'000, 30}));
  ASSERT_TRUE(published.error.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return seen != nullptr; }));

  std::vector<std::unique_ptr<RawMember>> senders;
  for (const char* name : {"eve", "fay", "gus", "hal"}) {
    senders.push_back(std::make_unique<RawMember>());
    ASSERT_TRUE(senders.back()->open(url_, token(name)));
    senders.back()->ignoreMessages();
  }
  const QString data = control::write_message(
      control::ClientMessage{control::SendData{"c1", "chat", true, {}, QByteArray(48 * 1024, 'x')}});
  constexpr int kUnits = 300;
  // Each sender offers several times what its budget lets out to the room (a message to five
  // costs five copies), so the budget, not the offer, sets what reaches the viewer; an offer on
  // every tick only made the server parse more that it then dropped.
  constexpr int kTicksPerData = 3;
  int ticks = 0;
  int sent = 0;
  QTimer feeding;
  QObject::connect(&feeding, &QTimer::timeout, [&] {
    if (sent < kUnits && source->captureEncodedFrame(unit(1000 + sent * 3000, sent == 0, 16 * 1024))) {
      ++sent;
    }
    if (ticks++ % kTicksPerData == 0) {
      for (auto& s : senders) {
        s->sendText(data);
      }
    }
  });
  feeding.start(10);
  ASSERT_TRUE(waitUntil([&] { return sent == kUnits; }, 60000));
  feeding.stop();
  // Once the others are quiet, a last unit shows that everything the viewer was sent is in.
  ASSERT_TRUE(waitUntil(
      [&] { return std::all_of(senders.begin(), senders.end(), [](auto& s) { return s->unsent() == 0; }); }, 30000));
  const std::uint32_t last = 1000 + kUnits * 3000;
  ASSERT_TRUE(source->captureEncodedFrame(unit(last, false, 16 * 1024)));
  ASSERT_TRUE(waitUntil([&] { return !received.isEmpty() && received.back() == last; }, 30000));
  EXPECT_GE(received.size() - 1, kUnits * 9 / 10) << "dropped for backlog: " << server_->counters().droppedBacklog;
  EXPECT_GT(server_->counters().droppedBudget, 0u);
  EXPECT_GT(dataSeen, 0) << "the media came alongside the others' data";
  EXPECT_EQ(server_->participants("stream-1").size(), 6);
}

// Each join with a token is told to the whole room and each member holds memory: the joins of one
// token, the members of one room and what all receivers leave unread are bounded.
TEST_F(RoomNet, JoinsPerTokenRoomSizeAndUnsentBytesAreBounded) {
  RoomServerConfig config{"devkey", kSecret, {}, 7};
  config.maxParticipantsPerRoom = 3;
  config.maxUnsentBytes = 4 * 1024 * 1024;
  RoomServer server(config);
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(server.port());
  const auto connect = [&](Room& room, const QString& identity) { return run(room.connect(url, token(identity))); };

  std::vector<std::unique_ptr<Room>> rooms;
  for (int i = 0; i < 10; ++i) {
    rooms.push_back(std::make_unique<Room>());
    EXPECT_EQ(connect(*rooms.back(), "ann"), QString()) << "join " << i;
  }
  Room eleventh;
  EXPECT_TRUE(connect(eleventh, "ann").contains("too many connections with this token"));
  Room bob;
  Room cat;
  ASSERT_EQ(connect(bob, "bob"), QString());
  ASSERT_EQ(connect(cat, "cat"), QString());
  Room dan;
  EXPECT_TRUE(connect(dan, "dan").contains("the room is full"));
  EXPECT_EQ(server.participants("stream-1"), (QStringList{"ann", "bob", "cat"}));
  Room catAgain;
  EXPECT_EQ(connect(catAgain, "cat"), QString()) << "a member coming back replaces itself in a full room";

  // Two members that never read what they asked for: together they pass the bound long before
  // either passes what one receiver may have waiting, and they are let go for it.
  rooms.clear();
  bob.disconnect();
  ASSERT_TRUE(waitUntil([&] { return server.participants("stream-1") == QStringList{"cat"}; }));
  auto source = std::make_shared<EncodedVideoSource>(1280, 720);
  const PublishResult published =
      run(catAgain.publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264, 6'000'000, 30}));
  ASSERT_TRUE(published.error.isEmpty());
  DeafClient eve;
  DeafClient fay;
  const QString subscribe = control::write_message(control::ClientMessage{control::Subscribe{published.sid, true, {}}});
  for (auto [client, identity] : {std::pair{&eve, "eve"}, std::pair{&fay, "fay"}}) {
    ASSERT_TRUE(client->open(server.port(), token(identity)));
    client->text(subscribe);
  }
  ASSERT_TRUE(waitUntil([&] { return server.participants("stream-1").size() == 3; }));
  int sent = 0;
  QTimer feeding;
  QObject::connect(&feeding, &QTimer::timeout, [&] {
    if (source->captureEncodedFrame(unit(1000 + sent * 3000, sent == 0, 64 * 1024))) {
      ++sent;
    }
  });
  feeding.start(5);
  EXPECT_TRUE(waitUntil([&] { return server.participants("stream-1") == QStringList{"cat"}; }, 30000))
      << server.participants("stream-1").join(' ').toStdString();
  feeding.stop();
  EXPECT_EQ(server.counters().stalledDropped, 2u);
  EXPECT_EQ(server.counters().droppedBacklog, 0u) << "neither reached the bound of one receiver";
}

TEST_F(RoomNet, DropsAreLoggedAsCountsAtMostOncePerInterval) {
  qint64 nowMs = 1'000'000;
  QStringList lines;
  RoomServer server(RoomServerConfig{"devkey", kSecret, {}, 7});
  server.setDropLog({[&](const QString& line) { lines << line; }, 10'000, [&] { return nowMs; }});
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QWebSocket raw;
  QUrl u(QStringLiteral("ws://127.0.0.1:%1/rtc").arg(server.port()));
  QUrlQuery q;
  q.addQueryItem("access_token", token("eve"));
  u.setQuery(q);
  raw.open(u);
  ASSERT_TRUE(waitUntil([&] { return raw.state() == QAbstractSocket::ConnectedState; }));

  raw.sendTextMessage("{not json");
  ASSERT_TRUE(waitUntil([&] { return lines.size() == 1; }));
  EXPECT_EQ(lines[0].toStdString(), "room server: dropped 1 malformed frames (1 in all)");

  // A flood inside the interval is counted, not logged frame by frame.
  for (int i = 0; i < 49; ++i) {
    raw.sendTextMessage(R"({"type":"no_such_thing"})");
  }
  raw.sendBinaryMessage(QByteArray(5, '\0'));
  MediaHeader h;
  h.track = 424242;  // not eve's
  raw.sendBinaryMessage(encode_media(h, QByteArray(10, 'x')));
  ASSERT_TRUE(waitUntil([&] { return server.counters().badFrames == 51 && server.counters().foreignTracks == 1; }));
  nowMs += 9'999;
  QElapsedTimer ticks;
  ticks.start();
  waitUntil([&] { return ticks.elapsed() > 600; });  // several of the server's 200 ms ticks
  EXPECT_EQ(lines.size(), 1) << lines.join('\n').toStdString();

  // Once the interval is over, one line per kind tells what came since the last line.
  nowMs += 1;
  ASSERT_TRUE(waitUntil([&] { return lines.size() == 3; })) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[1].toStdString(), "room server: dropped 50 malformed frames (51 in all)");
  EXPECT_EQ(lines[2].toStdString(),
            "room server: dropped 1 media frames for tracks the sender does not own (1 in all)");
}

}  // namespace

namespace {

const RtcStats* report(const QList<RtcStats>& all, const QString& type) {
  for (const auto& s : all) {
    if (s.type == type)
      return &s;
  }
  return nullptr;
}

const RtcStats* codecOf(const QList<RtcStats>& all, const RtcStats& of) {
  for (const auto& s : all) {
    if (s.type == QLatin1String("codec") && s.id == of.fields.value("codecId").toString())
      return &s;
  }
  return nullptr;
}

void feedTone(AudioSource& source, double amplitude, int pieces) {
  static long n = 0;
  std::vector<std::int16_t> piece(480);
  for (int k = 0; k < pieces; ++k) {
    for (int i = 0; i < 480; ++i, ++n) {
      piece[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440.0 * n / 48000.0));
    }
    source.captureFrame(piece.data(), 480);
  }
}

// A voiced sound that rises and falls as syllables do: a steady tone is not speech to the
// encoder, which then sends no copies for it.
void feedVoice(AudioSource& source, int pieces) {
  static long n = 0;
  std::vector<std::int16_t> piece(480);
  for (int k = 0; k < pieces; ++k) {
    for (int i = 0; i < 480; ++i, ++n) {
      const double t = static_cast<double>(n) / 48000.0;
      const double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
      double v = 0;
      for (int h = 1; h <= 8; ++h) {
        v += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
      }
      piece[i] = static_cast<std::int16_t>(0.15 * 32767 * syllable * v);
    }
    source.captureFrame(piece.data(), 480);
  }
}

// The first remote participant's first track, once it is subscribed.
RemoteTrackPublication* firstSubscribed(Room& room) {
  const auto remotes = room.remoteParticipants();
  RemoteTrackPublication* pub =
      remotes.isEmpty() || remotes[0]->trackPublications().isEmpty() ? nullptr : remotes[0]->trackPublications()[0];
  return pub && pub->subscribed() ? pub : nullptr;
}

}  // namespace

TEST_F(RoomNet, AudioStatisticsCarryEnergyDurationConcealmentAndTheCodecOnBothSides) {
  auto a = join("ann");
  auto b = join("bob");
  auto source = std::make_shared<AudioSource>(48000, 1, 32000, AudioSource::Application::Voip, false, 10);
  const PublishResult published =
      run(a->publishAudio(source, {"microphone", TrackSource::Microphone, MediaCodec::Opus, 0, 0, false}));
  ASSERT_TRUE(published.error.isEmpty());
  RemoteTrackPublication* pub = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (pub = firstSubscribed(*b)) != nullptr; }));
  const auto received = [&] {
    const auto all = b->stats(pub->sid());
    const RtcStats* in = report(all, "inbound-rtp");
    return in ? in->fields : QVariantMap();
  };

  constexpr double kAmp = 0.3;  // RMS 0.212: about -13.5 dBov
  feedTone(*source, kAmp, 100);
  ASSERT_TRUE(waitUntil([&] { return received().value("totalSamplesDuration").toDouble() >= 0.99; }));
  const QList<RtcStats> in = b->stats(pub->sid());
  const RtcStats* rtp = report(in, "inbound-rtp");
  ASSERT_NE(rtp, nullptr);
  const double duration = rtp->fields.value("totalSamplesDuration").toDouble();
  const double energy = rtp->fields.value("totalAudioEnergy").toDouble();
  EXPECT_NEAR(10 * std::log10(energy / duration), 20 * std::log10(kAmp / std::sqrt(2.0)), 2.0);
  EXPECT_NEAR(rtp->fields.value("audioLevel").toDouble(), kAmp / std::sqrt(2.0), 0.05);
  EXPECT_EQ(rtp->fields.value("totalSamplesReceived").toULongLong(), 48000u);
  EXPECT_EQ(rtp->fields.value("concealedSamples").toULongLong(), 0u);
  // What this layer does not measure is left out, never reported as a fixed zero.
  EXPECT_GT(rtp->fields.value("jitterBufferEmittedCount").toULongLong(), 0u);
  for (const char* unmeasured : {"nackCount", "jitterBufferTargetDelay", "jitterBufferMinimumDelay"})
    EXPECT_FALSE(rtp->fields.contains(QString::fromLatin1(unmeasured))) << unmeasured;
  const RtcStats* codec = codecOf(in, *rtp);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->fields.value("mimeType").toString(), "audio/opus");
  EXPECT_EQ(codec->fields.value("clockRate").toInt(), 48000);

  const QList<RtcStats> out = a->stats(published.sid);
  const RtcStats* sent = report(out, "outbound-rtp");
  const RtcStats* mediaSource = report(out, "media-source");
  ASSERT_NE(sent, nullptr);
  ASSERT_NE(mediaSource, nullptr);
  ASSERT_NE(codecOf(out, *sent), nullptr);
  EXPECT_EQ(codecOf(out, *sent)->fields.value("mimeType").toString(), "audio/opus");
  EXPECT_NEAR(mediaSource->fields.value("totalSamplesDuration").toDouble(), 1.0, 1e-9);
  const double sentEnergy = mediaSource->fields.value("totalAudioEnergy").toDouble();
  EXPECT_NEAR(10 * std::log10(sentEnergy), 20 * std::log10(kAmp / std::sqrt(2.0)), 0.5);

  // Lost frames are concealed and counted as such, inside the samples received.
  server_->setLinkShape("stream-1", "ann", LinkShape{0, 30.0, 0});
  feedTone(*source, kAmp, 200);
  ASSERT_TRUE(waitUntil([&] { return received().value("concealedSamples").toULongLong() > 0; }));
  const QVariantMap after = received();
  EXPECT_GT(after.value("packetsLost").toLongLong(), 0);
  EXPECT_NEAR(after.value("totalSamplesReceived").toDouble(), after.value("totalSamplesDuration").toDouble() * 48000,
              1.0);
}

TEST_F(RoomNet, ALostVoiceFrameIsRebuiltFromTheCopyInTheNextPacketOnceLossIsExpected) {
  auto a = join("ann");
  auto b = join("bob");
  auto source = std::make_shared<AudioSource>(48000, 1, 32000, AudioSource::Application::Voip, false, 10);
  source->setExpectedLossPercent(30);
  ASSERT_TRUE(run(a->publishAudio(source, {"microphone", TrackSource::Microphone, MediaCodec::Opus, 0, 0, false}))
                  .error.isEmpty());
  RemoteTrackPublication* pub = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (pub = firstSubscribed(*b)) != nullptr; }));
  const auto received = [&] {
    const QList<RtcStats> all = b->stats(pub->sid());
    const RtcStats* in = report(all, "inbound-rtp");
    return in ? in->fields : QVariantMap();
  };
  const auto through = [&](quint64 frames) {
    return waitUntil([&] {
      const QVariantMap in = received();
      return in.value("packetsReceived").toULongLong() + in.value("packetsLost").toULongLong() >= frames;
    });
  };
  feedVoice(*source, 20);
  ASSERT_TRUE(through(20));
  server_->setLinkShape("stream-1", "ann", LinkShape{0, 30.0, 0});
  feedVoice(*source, 300);
  ASSERT_TRUE(through(270));
  server_->setLinkShape("stream-1", "ann", LinkShape{});
  feedVoice(*source, 10);
  // The last frame is in: every frame sent is either received or counted lost.
  ASSERT_TRUE(through(330));
  const QVariantMap after = received();
  const auto lost = after.value("packetsLost").toULongLong();
  ASSERT_GT(lost, 20u);
  // Plain concealment would fill every lost 10 ms frame; the rebuilt ones are not concealed.
  EXPECT_LT(after.value("concealedSamples").toULongLong(), lost * 480 / 2);
  EXPECT_NEAR(after.value("totalSamplesReceived").toDouble(), after.value("totalSamplesDuration").toDouble() * 48000,
              1.0);
}

TEST_F(RoomNet, EachConnectionIsReleasedOnceAndLocalTracksStopWhenTheRoomLetsThemGo) {
  struct Counts {
    int made = 0;
    int closed = 0;
    int disposed = 0;
  };
  auto counts = std::make_shared<Counts>();
  class Counted : public RoomConnection {
   public:
    explicit Counted(std::shared_ptr<Counts> c) : c_(std::move(c)) { ++c_->made; }
    void close() override {
      ++c_->closed;
      RoomConnection::close();
    }
    void dispose() override {
      ++c_->disposed;
      RoomConnection::dispose();
    }

   private:
    std::shared_ptr<Counts> c_;
  };
  RoomOptions options;
  options.reconnectDelayMs = 100;
  options.connectionFactory = [counts] { return std::make_unique<Counted>(counts); };

  auto a = join("ann", options);
  EXPECT_EQ(counts->made, 1);
  int stops = 0;
  int unpublishedStops = 0;
  auto source = std::make_shared<AudioSource>(48000, 1);
  ASSERT_TRUE(run(a->publishAudio(source, {"microphone", TrackSource::Microphone, MediaCodec::Opus, 0, 0, false}, [&] {
                ++stops;
              })).error.isEmpty());
  auto other = std::make_shared<AudioSource>(48000, 1);
  const PublishResult secondTrack = run(a->publishAudio(
      other, {"second", TrackSource::ScreenShareAudio, MediaCodec::Opus, 0, 0, false}, [&] { ++unpublishedStops; }));
  ASSERT_TRUE(secondTrack.error.isEmpty());
  EXPECT_TRUE(run(a->unpublishTrack(secondTrack.sid)).isEmpty());
  EXPECT_EQ(unpublishedStops, 1);

  // A restart of the server: the lost connection is let go once and a new one made; the
  // track is published again, not stopped.
  bool back = false;
  QObject::connect(a.get(), &Room::reconnected, [&] { back = true; });
  const quint16 port = server_->port();
  server_.reset();
  startServer(port);
  ASSERT_TRUE(waitUntil([&] { return back; }, 20000));
  EXPECT_EQ(stops, 0);
  EXPECT_GE(counts->made, 2);
  EXPECT_EQ(counts->closed, counts->made - 1) << "every connection but the current one, once";
  EXPECT_EQ(counts->disposed, counts->made - 1);

  a->disconnect();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(counts->closed, counts->made);
  EXPECT_EQ(counts->disposed, counts->made);
  a.reset();
  EXPECT_EQ(stops, 1) << "stopped once, not again when the room goes";
  EXPECT_EQ(counts->closed, counts->made);

  // A room destroyed while connected, or removed by the server, stops its tracks too.
  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<Room>&)> end;
  };
  const Case cases[] = {
      {"destroyed", [](std::unique_ptr<Room>& r) { r.reset(); }},
      {"removed",
       [&](std::unique_ptr<Room>& r) {
         bool gone = false;
         QObject::connect(r.get(), &Room::disconnected, [&](DisconnectReason) { gone = true; });
         server_->removeParticipant("stream-1", "bob");
         EXPECT_TRUE(waitUntil([&] { return gone; }));
       }},
  };
  for (const Case& c : cases) {
    auto b = join("bob");
    int stopped = 0;
    const TrackPublishOptions options{"voice", TrackSource::Microphone, MediaCodec::Opus, 0, 0, false};
    ASSERT_TRUE(
        run(b->publishAudio(std::make_shared<AudioSource>(48000, 1), options, [&] { ++stopped; })).error.isEmpty())
        << c.what;
    c.end(b);
    EXPECT_EQ(stopped, 1) << c.what;
    b.reset();
    EXPECT_EQ(stopped, 1) << c.what;
  }
}

TEST_F(RoomNet, WhatARoomStillOwesIsAnsweredWhenTheRoomGoesBeforeTheNextTurn) {
  // Asked, then the room is left (or not) and deleted before the server answers or the loop turns:
  // each waiting task still ends, with the reason, and lets its track go.
  for (const bool leaveFirst : {true, false}) {
    auto a = join("ann");
    std::optional<PublishResult> published;
    std::optional<QString> sent;
    const TrackPublishOptions options{"voice", TrackSource::Microphone, MediaCodec::Opus, 0, 0, false};
    auto source = std::make_shared<AudioSource>(48000, 1);
    std::weak_ptr<AudioSource> held = source;
    auto publishing =
        a->publishAudio(std::move(source), options, [] {}).then([&](PublishResult r) { published = std::move(r); });
    auto sending = a->publishData("late", "control", true, {}).then([&](QString error) { sent = std::move(error); });
    if (leaveFirst) {
      a->disconnect();
    }
    a.reset();
    ASSERT_TRUE(waitUntil([&] { return published && sent; })) << "left first: " << leaveFirst;
    const QString why = leaveFirst ? QStringLiteral("disconnected from the room") : QStringLiteral("the room is gone");
    EXPECT_EQ(published->error, why);
    EXPECT_EQ(*sent, why);
    EXPECT_TRUE(held.expired()) << "left first: " << leaveFirst;
  }
}
