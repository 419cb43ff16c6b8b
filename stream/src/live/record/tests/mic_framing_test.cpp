/*
 * Feeds device packets of varying length and timing to MicFraming and reads back the blocks it
 * queues, 960 stereo frames each. A block's position counts frames from the first packet: it
 * advances by what was received and jumps to the device's time once the two differ by too much.
 * Everything runs on the test's own thread, so results are exact and need no waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stream/src/live/record/mic.h"

namespace tovrin::stream {
namespace {

// The frame count is per channel, and the time is in microseconds on the device's clock.
struct Packet {
  std::size_t frames;
  std::int64_t captured_us;
  float value;  // NaN: the device reported silence
};

struct Sent {
  std::uint32_t position;
  float first;
  float last;
};

std::vector<Sent> frame(const std::vector<Packet>& packets) {
  // Room for 150 blocks, far more than these cases make, so nothing is dropped before the queue is
  // read.
  auto [tx, rx] = base::channel<MicBlock>(150);
  MicFraming framing(std::move(tx), std::make_shared<MicCapture>());
  for (const auto& p : packets) {
    // NaN compares unequal even to itself, so isnan is needed. The null pointer is how silence is
    // handed to take.
    if (std::isnan(p.value)) {
      framing.take(nullptr, p.frames, p.captured_us);
    } else {
      const std::vector<float> samples(p.frames * 2, p.value);
      framing.take(samples.data(), p.frames, p.captured_us);
    }
  }
  std::vector<Sent> out;
  for (auto got = rx.try_recv(); got.status == base::RecvStatus::Item; got = rx.try_recv()) {
    out.push_back({got.item->position, got.item->samples.front(), got.item->samples.back()});
  }
  return out;
}

TEST(MicFraming, PositionsFollowTheDeviceClockAndReanchorPastFortyMilliseconds) {
  const float silent = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::uint32_t> positions;
  };
  // At 48 frames a millisecond, 100'000 us is frame 4800 while the count stands at 1920: 60 ms
  // apart, so the position jumps. 75'000 us is frame 3600, only 35 ms apart, and counting goes on.
  // In the backward case the time lies before the first packet, and the position becomes 0 rather
  // than negative.
  const Case cases[] = {
      {"steady 20 ms packets", {{960, 0, 1}, {960, 20'000, 1}, {960, 40'000, 1}}, {0, 960, 1920}},
      {"a packet 60 ms late moves the position to the device's time",
       {{960, 0, 1}, {960, 20'000, 1}, {960, 100'000, 1}},
       {0, 960, 4800}},
      {"a packet 35 ms late keeps counting", {{960, 0, 1}, {960, 20'000, 1}, {960, 75'000, 1}}, {0, 960, 1920}},
      {"a device clock going back past 40 ms re-anchors too",
       {{960, 100'000, 1}, {960, 120'000, 1}, {960, 140'000, 1}, {960, 40'000, 1}},
       {0, 960, 1920, 0}},
      {"short packets fill blocks", {{480, 0, 1}, {480, 10'000, 1}, {960, 20'000, 1}}, {0, 960}},
      {"reported silence counts like samples", {{960, 0, 1}, {960, 20'000, silent}, {960, 40'000, 1}}, {0, 960, 1920}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> positions;
    for (const auto& s : frame(c.packets)) {
      positions.push_back(s.position);
    }
    EXPECT_EQ(positions, c.positions);
  }
}

TEST(MicFraming, AReanchorDropsTheHalfBlockHeldAndSilenceIsZeros) {
  const float silent = std::numeric_limits<float>::quiet_NaN();
  // 480 frames of 1 held, then 100 ms later a full packet of 2: the held half must not lead it.
  auto sent = frame({{480, 0, 1}, {960, 100'000, 2}, {960, 120'000, silent}});
  // The held 480 frames were dropped: kept, they would have put a 1 at the front of the first
  // block.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].position, 4800u);
  EXPECT_EQ(sent[0].first, 2.0f);
  EXPECT_EQ(sent[0].last, 2.0f);
  EXPECT_EQ(sent[1].position, 5760u);
  EXPECT_EQ(sent[1].first, 0.0f);
  EXPECT_EQ(sent[1].last, 0.0f);
}

TEST(MicFraming, AFullQueueCountsDropsAndAGoneReceiverAsksTheCaptureToStop) {
  auto state = std::make_shared<MicCapture>();
  auto [tx, rx] = base::channel<MicBlock>(1);
  MicFraming framing(std::move(tx), state);
  const std::vector<float> samples(1920 * 3, 0.5f);
  // The 2880 frames are complete blocks at once, and nobody reads in between: one is queued and
  // two are counted as dropped.
  framing.take(samples.data(), 2880, 0);  // three blocks, room for one
  EXPECT_EQ(state->dropped.load(), 2u);
  // A full queue alone does not end the capture; only a closed receiver does.
  EXPECT_FALSE(state->stop.load());
  rx.close();
  // 60'000 us is frame 2880, exactly where the last call ended, so this is a plain full block
  // whose send finds the queue closed.
  framing.take(samples.data(), 960, 60'000);
  EXPECT_TRUE(state->stop.load());
}

}  // namespace
}  // namespace tovrin::stream
