// The room client against the rooms of a real tovrin-devserver process.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "room/client/room.h"
#include "tests/support/dev_server.h"

using namespace tovrin::room;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

namespace {

// Waits for a coroutine by turning the event loop, for at most 15 seconds. After a time-out the
// failure is recorded and a default value returned, so callers go on with an empty result.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> result;
  auto done = task.then([&](T value) { result = std::move(value); });
  EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 15000)) << "the operation did not finish";
  return result.value_or(T{});
}

class DevServerRooms : public ::testing::Test {
 protected:
  // A server process of its own for each test, so both can use the room stream-7. If it does not
  // start, the test body is not run.
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error().toStdString(); }

  // The devserver itself mints the token for the identity and role, so the test needs no signing
  // secret. Without a token the connect is still tried with an empty one, and its error is
  // reported as well.
  std::unique_ptr<Room> join(const QString& identity, const QString& role = "both") {
    const auto token = server_.query(QStringLiteral("room-token stream-7 %1 %2").arg(identity, role));
    EXPECT_TRUE(token.has_value());
    auto room = std::make_unique<Room>();
    const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(server_.port());
    const QString error = run(room->connect(url, token.value_or(QString())));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return room;
  }

  DevServer server_;
};

TEST_F(DevServerRooms, AStreamersUnitsAndControlRecordsReachTheViewer) {
  auto live = join("ann", "publisher");
  auto viewer = join("bob", "viewer");
  QList<ReceivedEncodedFrame> units;
  QObject::connect(viewer.get(), &Room::trackSubscribed, [&](RemoteTrackPublication* pub, RemoteParticipant*) {
    QObject::connect(pub, &RemoteTrackPublication::encodedFrame, [&](const ReceivedEncodedFrame& f) { units << f; });
  });
  auto source = std::make_shared<EncodedVideoSource>(1920, 1080);
  ASSERT_TRUE(run(live->publishVideo(source, {"screen", TrackSource::ScreenShare, MediaCodec::H264})).error.isEmpty());
  // Sending waits for this request, which shows that the viewer's subscription has reached the
  // source; units sent earlier could miss the viewer.
  ASSERT_TRUE(spinUntil([&] { return source->takeKeyframeRequest(); })) << "the new viewer asks for a keyframe";
  // Filler rather than real H.264: the keyframe mark comes from the i == 0 passed with each unit,
  // not from the bytes.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(60'000, 0x17);
  for (std::uint32_t i = 0; i < 5; ++i) {
    source->captureEncodedFrame({bytes, 9000 + i * 3000, tovrin::media::VideoCodec::H264, i == 0});
  }
  ASSERT_TRUE(spinUntil([&] { return units.size() == 5; }));
  EXPECT_TRUE(units[0].keyframe);
  // The fifth unit's stamp, 9000 + 12000 = 21000, arrives as it was sent.
  EXPECT_EQ(units[4].timestamp, 9000u + 4 * 3000);
  EXPECT_EQ(units[4].data->size(), 60'000u);

  // A viewer may not publish.
  auto camera = std::make_shared<EncodedVideoSource>(640, 480);
  EXPECT_FALSE(run(viewer->publishVideo(camera, {"camera", TrackSource::Camera, MediaCodec::H264})).error.isEmpty());

  QByteArray record;
  QString from;
  QObject::connect(live.get(), &Room::dataReceived, [&](const QByteArray& p, const QString&, const QString& f) {
    record = p;
    from = f;
  });
  // The viewer role may send data although it may not publish tracks. The escape ends at the k,
  // which is no hex digit, so the record is the byte 5 followed by "key".
  EXPECT_EQ(run(viewer->publishData("\x05key", "control", true, {"ann"})), QString());
  ASSERT_TRUE(spinUntil([&] { return !record.isEmpty(); }));
  EXPECT_EQ(from, "bob");
}

TEST_F(DevServerRooms, ControlCommandsRemoveAndDelete) {
  auto a = join("ann");
  auto b = join("bob");
  std::optional<DisconnectReason> aReason;
  std::optional<DisconnectReason> bReason;
  // Both handlers are in place before the first command, so neither reason can be missed.
  QObject::connect(a.get(), &Room::disconnected, [&](DisconnectReason r) { aReason = r; });
  QObject::connect(b.get(), &Room::disconnected, [&](DisconnectReason r) { bReason = r; });
  EXPECT_TRUE(server_.control("room-shape stream-7 ann 1000 0 0"));
  ASSERT_TRUE(server_.control("room-remove stream-7 ann"));
  ASSERT_TRUE(spinUntil([&] { return aReason.has_value(); }));
  EXPECT_EQ(*aReason, DisconnectReason::ParticipantRemoved);
  // The room still exists at this point because bob stayed when ann was removed.
  ASSERT_TRUE(server_.control("room-delete stream-7"));
  ASSERT_TRUE(spinUntil([&] { return bReason.has_value(); }));
  EXPECT_EQ(*bReason, DisconnectReason::RoomDeleted);
  EXPECT_FALSE(server_.control("room-delete stream-7")) << "the room is gone";
  EXPECT_FALSE(server_.control("room-shape stream-7 ann fast 0 0"));
}

}  // namespace
