// The own camera through an in-process room server to another client: simulcast layers, the
// source grant, and the device closed with the room.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>

#include <functional>
#include <memory>

#include "os/camera/synthetic_camera.h"
#include "room/client/camera_receiver.h"
#include "room/client/camera_track.h"
#include "room/client/room.h"
#include "room/server/room_server.h"
#include "room/tests/vp8_units.h"
#include "room/token.h"
#include "tests/support/dev_server.h"

using namespace tovrin::room;
namespace camera = tovrin::os::camera;

namespace {

// Signs the tokens and is also given to the server; the two must agree, or no join succeeds.
const QByteArray kSecret = "test-secret-for-cameras";

// Made on first use and kept for the whole process, because sockets and timers need an application
// object. The arguments are static too, since Qt keeps references to them.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "room_camera_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

bool waitUntil(const std::function<bool()>& done, int limitMs = 15000) {
  return tovrin::testing::spinUntil(done, limitMs);
}

// Runs a coroutine to its end from plain test code by turning the event loop until its result is
// there. On a time-out the test is marked failed and a default value comes back; for a QString
// that is the empty text which otherwise means success, so the recorded failure is what counts.
template <typename T>
T run(QCoro::Task<T> task, int limitMs = 15000) {
  std::optional<T> result;
  auto done = task.then([&](T value) { result = std::move(value); });
  EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, limitMs)) << "the operation did not finish";
  return result.value_or(T{});
}

// An empty source list puts no limit on what may be published; a filled one allows only the
// sources it names. The issuer must be the key the server is configured with.
QString token(const QString& identity, QStringList sources = {}) {
  TokenClaims c;
  c.issuer = "devkey";
  c.identity = identity;
  // Begins five seconds back, so the token is already valid when the server checks it.
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
  c.video.room = "voice-7";
  c.video.roomJoin = true;
  c.video.canPublish = true;
  c.video.canSubscribe = true;
  c.video.canPublishSources = std::move(sources);
  return mint_token(c, kSecret);
}

class RoomCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    server_ = std::make_unique<RoomServer>(RoomServerConfig{"devkey", kSecret, {}, 3});
    // Port 0 lets the system pick a free port, so the address can only be put together after
    // listen.
    ASSERT_TRUE(server_->listen(QHostAddress::LocalHost, 0));
    url_ = QStringLiteral("ws://127.0.0.1:%1").arg(server_->port());
  }

  std::unique_ptr<Room> join(const QString& identity, QStringList sources = {}) {
    auto room = std::make_unique<Room>();
    const QString error = run(room->connect(url_, token(identity, std::move(sources))));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return room;
  }

  // Shared with every CameraTrack of the test, so open_count() sees the devices the tracks open
  // and close. The rooms are locals of the test bodies and are gone before the fixture's server.
  std::shared_ptr<camera::SyntheticCameras> cameras_ = std::make_shared<camera::SyntheticCameras>();
  std::unique_ptr<RoomServer> server_;
  QString url_;
};

// 640x360 keeps the sanitizer build fast; the layers are a quarter, half and the whole of it.
camera::CaptureSettings small() {
  return {"", 640, 360, 30};
}

TEST_F(RoomCamera, ASubscriberGetsTheLayerItAsksAndTheRoomsEndClosesTheCamera) {
  auto a = join("u1");
  auto b = join("u2");
  std::unique_ptr<CameraReceiver> receiver;
  // Connected before anything is published, and the receiver is made inside the handler, so it is
  // listening from the moment of subscription.
  QObject::connect(b.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    if (pub->info().source == TrackSource::Camera) {
      receiver = std::make_unique<CameraReceiver>(pub);
    }
  });

  CameraTrack track(cameras_, small());
  ASSERT_EQ(track.start(), QString());
  EXPECT_EQ(cameras_->open_count(), 1);
  ASSERT_EQ(run(track.publish(a.get())), QString());
  EXPECT_FALSE(track.sid().isEmpty());

  // No layer was asked for yet: the subscriber starts with the whole size.
  ASSERT_TRUE(waitUntil([&] { return receiver && receiver->stats().value("frameWidth").toInt() == 640; }));
  EXPECT_EQ(receiver->publication()->info().codec, MediaCodec::Vp8);
  EXPECT_EQ(receiver->frames()->latest()->height(), 360);

  // Layer 0 is a quarter of 640, so 160 wide, and layer 1 is half, 320. The wait is needed because
  // pictures of the old size may still arrive after the request.
  receiver->publication()->setVideoLayer(0);
  ASSERT_TRUE(waitUntil([&] { return receiver->stats().value("frameWidth").toInt() == 160; }));
  receiver->publication()->setVideoLayer(1);
  ASSERT_TRUE(waitUntil([&] { return receiver->stats().value("frameWidth").toInt() == 320; }));
  // The server renumbers across layer switches: no frame counted lost, nothing undecodable.
  const auto stats = receiver->stats();
  EXPECT_EQ(receiver->droppedUndecodable(), 0u);
  EXPECT_EQ(stats.value("decoderImplementation").toString(), "libvpx");
  // Three widths were seen, 640, 160 and 320, and each took at least one decoded frame.
  EXPECT_GE(stats.value("framesDecoded").toULongLong(), 3u);
  EXPECT_FALSE(stats.contains("nackCount")) << "nothing is retransmitted on request here";
  bool lostSeen = false;
  for (const auto& s : b->stats(receiver->publication()->sid())) {
    if (s.type == "inbound-rtp")
      lostSeen = s.fields.value("packetsLost").toLongLong() > 0;
  }
  EXPECT_FALSE(lostSeen);

  // The own picture is there for the own tile.
  ASSERT_TRUE(track.frames()->latest());
  EXPECT_EQ(track.frames()->latest()->width(), 640);

  // Leaving takes the camera down by way of the event loop here, hence the wait; the track object
  // itself lives on.
  a->disconnect();
  ASSERT_TRUE(waitUntil([&] { return cameras_->open_count() == 0; }));
  EXPECT_FALSE(track.capturing());
}

TEST_F(RoomCamera, DestroyingTheRoomClosesThePublishedCamera) {
  auto a = join("u1");
  CameraTrack track(cameras_, small());
  ASSERT_EQ(track.start(), QString());
  ASSERT_EQ(run(track.publish(a.get())), QString());
  a.reset();
  // Checked without a wait: the room's destructor must have closed the device before reset()
  // returns, though the track still exists.
  EXPECT_EQ(cameras_->open_count(), 0);
  EXPECT_FALSE(track.capturing());
}

TEST_F(RoomCamera, AGrantWithoutTheCameraRefusesItsPublication) {
  auto a = join("u1", {"microphone"});
  CameraTrack track(cameras_, small());
  ASSERT_EQ(track.start(), QString());
  EXPECT_EQ(run(track.publish(a.get())), "not allowed to publish this source");
  // The test stops the track itself, so the count after it covers stop() and not the refusal.
  track.stop();
  EXPECT_EQ(cameras_->open_count(), 0);
}

TEST_F(RoomCamera, OpenFailuresComeBackAsNamedTexts) {
  // Must come before start(), which opens the device and joins the error's name and message with a
  // colon.
  cameras_->fail_next_open({"NotAllowedError", "permission denied"});
  CameraTrack track(cameras_, small());
  EXPECT_EQ(track.start(), "NotAllowedError: permission denied");
  EXPECT_FALSE(track.capturing());
}

TEST(TokenPublishSources, ReadsTheGrantsSourceList) {
  // No secret is passed in, so the list is read from the token's body without checking the
  // signature.
  EXPECT_EQ(token_publish_sources(token("u1", {"microphone"})), QStringList{"microphone"});
  EXPECT_EQ(token_publish_sources(token("u1", {"microphone", "camera"})), (QStringList{"microphone", "camera"}));
  EXPECT_TRUE(token_publish_sources(token("u1")).isEmpty());
  EXPECT_TRUE(token_publish_sources("not-a-token").isEmpty());
  EXPECT_TRUE(token_publish_sources("a.!!!.c").isEmpty());
}

}  // namespace

namespace {

// A media server ends a track with a few tiny blank keyframes: the viewer keeps the last real
// picture at its size and goes on decoding from the next real keyframe.
TEST(CameraReceiverBlankFrames, TinyKeyframesNeitherResizeNorReplaceThePicture) {
  // This test has no fixture to create the application for it.
  app();
  Room room;
  TrackInfo info;
  info.sid = "TR_camera";
  info.kind = TrackKind::Video;
  info.codec = MediaCodec::Vp8;
  // The publication is built by hand on a room that never connects; frames reach the receiver only
  // through the signal emitted below.
  RemoteTrackPublication pub(&room, info, nullptr);
  CameraReceiver receiver(&pub);
  const auto deliver = [&](const tovrin::room::testing::Vp8Unit& u) {
    ReceivedEncodedFrame f;
    f.data = std::make_shared<std::vector<std::uint8_t>>(u.bytes.begin(), u.bytes.end());
    f.codec = MediaCodec::Vp8;
    f.keyframe = u.keyframe;
    emit pub.encodedFrame(f);
  };
  // Twelve units with a keyframe every six, so units 0 and 6 are keyframes. The blank ones are
  // 8x8, each a keyframe.
  const auto real = tovrin::room::testing::vp8Units(12, 6);
  const auto blank = tovrin::room::testing::vp8Units(3, 1, 8, 8);
  ASSERT_EQ(real.size(), 12U);
  ASSERT_EQ(blank.size(), 3U);
  for (std::size_t i = 0; i < 4; ++i) {
    deliver(real[i]);
  }
  const auto decoded = [&] { return receiver.stats().value("framesDecoded").toULongLong(); };
  // Read straight after the last emit: the receiver decodes within the signal, so no event loop is
  // needed.
  ASSERT_EQ(decoded(), 4U);
  for (const auto& b : blank) {
    ASSERT_TRUE(b.keyframe);
    deliver(b);
  }
  // A delta unit after the blank ones does not continue them: it waits for a real keyframe too.
  deliver(real[4]);
  // Still the first four: neither the three blank units nor unit 4 was decoded.
  EXPECT_EQ(decoded(), 4U);
  ASSERT_TRUE(receiver.frames()->latest());
  EXPECT_EQ(receiver.frames()->latest()->width(), 320);
  EXPECT_EQ(receiver.stats().value("frameWidth").toInt(), 320);
  EXPECT_EQ(receiver.stats().value("frameHeight").toInt(), 240);

  deliver(real[6]);  // the next real keyframe
  ASSERT_TRUE(real[6].keyframe);
  EXPECT_EQ(decoded(), 5U);
  EXPECT_EQ(receiver.frames()->latest()->height(), 240);
}

}  // namespace
