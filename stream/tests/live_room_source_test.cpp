#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "stream/src/live/room_client_live_room.h"

namespace tovrin::stream {
namespace {

media::EncodedUnit unit(bool key, std::uint32_t timestamp, std::vector<std::uint8_t> bytes) {
  media::EncodedUnit u;
  u.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  u.timestamp = timestamp;
  u.keyframe = key;
  return u;
}

TEST(PassthroughSource, UnitsReachTheWireThroughThePassThroughEncoder) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QObject context;
  std::vector<room::OutgoingMedia> wire;

  auto source = passthrough_video_source({64, 48, media::VideoCodec::H264, 1'000'000, 30});
  const std::vector<std::uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84};
  const std::vector<std::uint8_t> slice{0, 0, 0, 1, 0x41, 0x9a};
  EXPECT_FALSE(source->capture_encoded_frame(unit(true, 900, idr), 0, 64, 48)) << "not published yet";
  source->room_source()->sink().attach(&context, [&](room::OutgoingMedia m) { wire.push_back(std::move(m)); });

  // A delta before any key frame is held back, and the encoder asks for a key frame.
  EXPECT_FALSE(source->capture_encoded_frame(unit(false, 1800, slice), 0, 64, 48));
  EXPECT_TRUE(source->take_keyframe_request());
  EXPECT_FALSE(source->take_keyframe_request()) << "one request is taken once";

  EXPECT_TRUE(source->capture_encoded_frame(unit(true, 2700, idr), 0, 64, 48));
  EXPECT_TRUE(source->capture_encoded_frame(unit(false, 3600, slice), 0, 64, 48));
  QCoreApplication::sendPostedEvents();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_TRUE(wire[0].keyframe);
  EXPECT_EQ(wire[0].timestamp, 2700u);
  ASSERT_TRUE(wire[0].shared);
  EXPECT_EQ(*wire[0].shared, idr);
  EXPECT_FALSE(wire[1].keyframe);
  EXPECT_EQ(wire[1].timestamp, 3600u);

  // The room's own request still comes through.
  source->room_source()->requestKeyframe();
  EXPECT_TRUE(source->take_keyframe_request());

  // The room's rate target reaches the sender through the encoder, riding on the next unit; each
  // target is taken once.
  source->room_source()->setTargetBitrate(2'500'000);
  EXPECT_EQ(source->take_rate_update(), std::nullopt) << "no unit has carried it yet";
  EXPECT_TRUE(source->capture_encoded_frame(unit(false, 4500, slice), 5'000'000, 64, 48));
  EXPECT_EQ(source->take_rate_update(), std::optional<std::uint64_t>(2'500'000));
  EXPECT_EQ(source->take_rate_update(), std::nullopt);
  source->room_source()->sink().detach();
}

TEST(PassthroughSource, TheRoomsRequestReachesTheHookWithoutAPoller) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  auto source = passthrough_video_source({64, 48, media::VideoCodec::H264, 1'000'000, 30});

  // The room raises its request on its own thread, in one of the loop's events; no one polls.
  QEventLoop loop;
  int heard = 0;
  source->set_keyframe_hook([&] {
    ++heard;
    loop.quit();
  });
  QTimer::singleShot(0, [&] { source->room_source()->requestKeyframe(); });
  QTimer::singleShot(std::chrono::seconds(20), &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(heard, 1);
  EXPECT_FALSE(source->take_keyframe_request()) << "the hook took it";

  // Without a hook the request stays for the poller.
  source->set_keyframe_hook(nullptr);
  source->room_source()->requestKeyframe();
  QTimer::singleShot(0, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_TRUE(source->take_keyframe_request());
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace tovrin::stream
