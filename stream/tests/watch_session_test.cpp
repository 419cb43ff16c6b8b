#include <gtest/gtest.h>

#include "stream/src/watch/unit_forwarder.h"
#include "stream/src/watch/watch_start.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

TEST(WatchStart, FreezeLimit) {
  struct Case {
    std::optional<std::chrono::microseconds> interval;
    std::chrono::microseconds limit;
  };
  const Case cases[] = {{std::nullopt, 150ms}, {40ms, 150ms}, {50ms, 150ms}, {60ms, 180ms}, {16667us, 150ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(freeze_limit(c.interval), c.limit);
  }
}

TEST(WatchStart, JoinThreadWithin) {
  std::atomic<bool> release{false};
  base::NamedThread quick("quick", [] {});
  EXPECT_TRUE(join_thread_within(quick, 1000ms));
  base::NamedThread stuck("stuck", [&release] {
    while (!release) {
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_FALSE(join_thread_within(stuck, 30ms));
  EXPECT_FALSE(stuck.running());  // let go, not joined
  release = true;
  std::this_thread::sleep_for(20ms);  // the detached body ends before `release` goes
}

TEST(FrameIntervalMedian, Table) {
  struct Case {
    std::vector<std::uint32_t> timestamps;
    std::optional<std::chrono::microseconds> median;
  };
  const Case cases[] = {
      {{0}, std::nullopt},
      {{0, 3000}, 33333us},
      {{0, 3000, 3000}, 33333us},   // a step of 0 leaves the ring alone
      {{0, 900001}, std::nullopt},  // above 10 s
      {{0, 900000}, 10s},
      {{0, 3000, 9000, 12000, 18000}, 66666us},  // 3000, 6000, 3000, 6000: the upper middle
      {{0xFFFFFA00u, 0x000005B8u}, 33333us},     // across the wrap
      {{10000, 7000}, std::nullopt},             // a step back is a huge step
  };
  for (const auto& c : cases) {
    FrameIntervalMedian m;
    std::optional<std::chrono::microseconds> last;
    for (auto ts : c.timestamps) {
      last = m.add(ts);
    }
    EXPECT_EQ(last, c.median);
  }
  // After ten steps only the last nine count.
  FrameIntervalMedian m;
  std::uint32_t ts = 0;
  m.add(ts);
  for (std::uint32_t step : {90000u, 90000u, 90000u, 90000u, 90000u, 3000u, 3000u, 3000u, 3000u, 3000u}) {
    ts += step;
    m.add(ts);
  }
  EXPECT_EQ(m.add(ts + 3000), 33333us);
}

struct Forwarding {
  explicit Forwarding(std::size_t capacity = kUnitQueueCapacity) {
    auto [tx, rx] = base::channel<stream_media::ReceivedUnit>(capacity);
    units = std::move(rx);
    forwarder = std::make_unique<UnitForwarder>(std::move(tx), counters, [this] { asks.push_back(now); });
  }
  bool unit(bool key, bool after_gap = false, UnitCodec codec = UnitCodec::H264) {
    EncodedUnit u;
    u.payload = std::make_shared<const std::vector<std::uint8_t>>(100, key ? 1 : 0);
    u.timestamp = ts += 3000;
    u.codec = codec;
    u.keyframe = key;
    u.after_gap = after_gap;
    return forwarder->forward(u, now);
  }
  std::vector<bool> drain_keys() {
    std::vector<bool> keys;
    for (auto r = units.try_recv(); r.status == base::RecvStatus::Item; r = units.try_recv()) {
      keys.push_back(r.item->keyframe);
    }
    return keys;
  }

  std::shared_ptr<ReceiveCounters> counters = std::make_shared<ReceiveCounters>();
  base::Receiver<stream_media::ReceivedUnit> units;
  std::unique_ptr<UnitForwarder> forwarder;
  UnitForwarder::Clock::time_point now{};
  std::vector<UnitForwarder::Clock::time_point> asks;
  std::uint32_t ts = 0;
};

TEST(UnitForwarder, RoomGapsAreDroppedAndAskedForOnceASecond) {
  Forwarding f;
  const auto t0 = f.now;
  for (int i = 0; i < 75; ++i) {  // 2.5 s of units after a gap, 30 a second
    f.unit(false, true);
    f.now += 33334us;
  }
  EXPECT_EQ(f.counters->after_gap, 75u);
  EXPECT_EQ(f.counters->units, 75u);
  EXPECT_EQ(f.counters->bytes, 7500u);
  ASSERT_EQ(f.asks.size(), 2u);  // none for the first unit, then about 1 s and 2 s later
  EXPECT_GE(f.asks[0] - t0, 1s);
  EXPECT_LT(f.asks[0] - t0, 1100ms);
  EXPECT_GE(f.asks[1] - f.asks[0], 1s);
  EXPECT_TRUE(f.drain_keys().empty());
  EXPECT_EQ(f.counters->frame_interval_us, 33333u);
}

TEST(UnitForwarder, OtherCodecsAreCountedButNotForwarded) {
  Forwarding f;
  for (auto codec : {UnitCodec::H265, UnitCodec::Vp8, UnitCodec::Vp9}) {
    f.unit(true, false, codec);
  }
  f.unit(true, false, UnitCodec::Av1);
  EXPECT_EQ(f.counters->units, 4u);
  EXPECT_EQ(f.drain_keys(), (std::vector<bool>{true}));
}

TEST(UnitForwarder, AFullQueueIsAGapUntilTheNextKeyframe) {
  Forwarding f(3);
  f.unit(true);
  f.unit(false);
  f.unit(false);
  f.unit(false);  // the queue is full: dropped, and a keyframe is asked for at once
  ASSERT_EQ(f.asks.size(), 1u);
  EXPECT_EQ(f.forwarder->overflowed(), 1u);
  EXPECT_EQ(f.drain_keys(), (std::vector<bool>{true, false, false}));
  f.unit(false);  // room again, but a delta unit after the gap would decode wrong
  f.now += 500ms;
  f.unit(false);
  EXPECT_EQ(f.asks.size(), 1u);  // at most once a second
  f.now += 600ms;
  f.unit(false);
  EXPECT_EQ(f.asks.size(), 2u);
  EXPECT_TRUE(f.drain_keys().empty());
  EXPECT_EQ(f.counters->after_gap, 4u);
  f.unit(true);
  f.unit(false);
  EXPECT_EQ(f.drain_keys(), (std::vector<bool>{true, false}));
}

TEST(UnitForwarder, AClosedQueueEndsTheTask) {
  Forwarding f;
  EXPECT_TRUE(f.unit(true));
  f.units.close();
  EXPECT_FALSE(f.unit(false));
}

}  // namespace
}  // namespace tovrin::stream
