// The live session's room source in a real media room (the local server's own or a real
// livekit-server): a viewer's keyframe request reaches the encoder's channel.
#include <gtest/gtest.h>

#include <QTimer>

#include <memory>
#include <optional>

#include "room/client/room.h"
#include "stream/src/live/room_client_live_room.h"
#include "stream/src/live/video_sender.h"
#include "stream/tests/stream_servers.h"

namespace tovrin::stream {
namespace {

using stream_media::EncoderCommand;
using testing::spinUntil;
using testing::StreamServers;
using testing::Transport;

// A 64x64 baseline keyframe with its parameter sets: a media server takes a keyframe by its SPS.
media::EncodedUnit keyframe_unit(std::uint32_t timestamp) {
  std::vector<std::uint8_t> bytes{0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x0a, 0xdc, 0x42, 0x6c, 0x04, 0x40,
                                  0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc4, 0x89, 0xe0, 0,
                                  0,    0,    1,    0x68, 0xce, 0x0f, 0x2c, 0x80, 0,    0,    0,    1,    0x65};
  bytes.resize(bytes.size() + 32, 0x5a);
  return {std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), timestamp, media::VideoCodec::H264,
          true};
}

class LiveRoomKeyframes : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (const QString why = server_.missing(); !why.isEmpty()) {
      GTEST_SKIP() << why.toStdString();
    }
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
  }

  StreamServers server_{GetParam()};
};

// The sender takes no pass while the test waits: only the source's hook can carry the request
// to the encoder, on the room's thread, as the room hears it.
TEST_P(LiveRoomKeyframes, AViewersRequestReachesTheEncoderWithoutASenderPass) {
  RoomClientLiveRoom live;
  const auto streamer_token = server_.token("stream-5", "streamer-a", testing::kStreamerRole);
  ASSERT_TRUE(streamer_token);
  std::optional<std::optional<std::string>> joined;
  live.connect(server_.url().toStdString(), streamer_token->toStdString(), IceSettings{},
               [&](std::optional<std::string> error) { joined = std::move(error); });
  ASSERT_TRUE(spinUntil([&] { return joined.has_value(); }));
  ASSERT_EQ(*joined, std::nullopt) << joined->value_or("");
  std::optional<base::Result<PublishedVideo>> published;
  live.publish_video({64, 64, media::VideoCodec::H264, 1'000'000, 30},
                     [&](base::Result<PublishedVideo> r) { published = std::move(r); });
  ASSERT_TRUE(spinUntil([&] { return published.has_value(); }));
  ASSERT_TRUE(*published);
  const auto source = published->value().source;

  auto [units_tx, units_rx] = base::channel<media::EncodedUnit>();
  auto [commands_tx, commands_rx] = base::channel<PumpCommand>();
  auto [encoder_tx, encoder_rx] = base::channel<EncoderCommand>();
  std::int64_t now_ms = 10'000;
  int wakes = 0;
  VideoSender sender(
      VideoSender::Ends{std::move(units_rx), std::move(commands_rx), std::move(encoder_tx), [&] { ++wakes; }},
      std::make_shared<stream_media::EncoderStats>(), std::make_shared<PumpCounters>(), [](SenderEvent) {}, 8000,
      [&] { return now_ms; });
  (void)commands_tx.send(SetVideoSource{source, media::VideoCodec::H264});
  ASSERT_EQ(sender.pass(std::chrono::milliseconds(0)), VideoSender::Pass::Continue);
  int forced = 0;
  const auto take = [&] {
    while (auto c = encoder_rx.try_recv().item) {
      forced += c->tag == EncoderCommand::Tag::ForceKeyframe ? 1 : 0;
    }
    return forced;
  };

  // Units go to the room as the sender would hand them over.
  std::uint32_t timestamp = 0;
  QTimer feed;
  QObject::connect(&feed, &QTimer::timeout,
                   [&] { source->capture_encoded_frame(keyframe_unit(timestamp += 3000), 0, 64, 64); });
  feed.start(20);

  room::Room viewer;
  room::RemoteTrackPublication* seen = nullptr;
  int frames = 0;
  QObject::connect(&viewer, &room::Room::trackPublished,
                   [&](room::RemoteTrackPublication* pub, room::RemoteParticipant*) { pub->setSubscribed(true); });
  QObject::connect(&viewer, &room::Room::trackSubscribed, [&](room::RemoteTrackPublication* pub, auto*) {
    seen = pub;
    QObject::connect(pub, &room::RemoteTrackPublication::encodedFrame, [&](const auto&) { ++frames; });
  });
  room::RoomOptions options;
  options.autoSubscribe = false;
  const auto viewer_token = server_.token("stream-5", "viewer-1", "viewer");
  ASSERT_TRUE(viewer_token);
  auto connecting = viewer.connect(server_.url(), *viewer_token, options);
  ASSERT_TRUE(spinUntil([&] { return seen != nullptr && frames > 5; })) << server_.error().toStdString();

  // The first may be the subscription's own; the second is only the viewer's. The server passes
  // on at most one request a second, so the viewer asks until one comes.
  QTimer asking;
  QObject::connect(&asking, &QTimer::timeout, [&] { seen->requestKeyframe(); });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    now_ms += 1000;  // past the gate's second
    const int before = take();
    seen->requestKeyframe();
    asking.start(250);
    EXPECT_TRUE(spinUntil([&] { return take() > before; })) << "the encoder was not asked for a keyframe";
    asking.stop();
  }
  EXPECT_GE(wakes, 2) << "the encoder is woken for each forwarded request";
  feed.stop();
  live.close();
}

INSTANTIATE_TEST_SUITE_P(Transports, LiveRoomKeyframes, ::testing::Values(Transport::relay, Transport::livekit),
                         testing::transport_name);

}  // namespace
}  // namespace tovrin::stream
