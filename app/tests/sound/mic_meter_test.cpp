/*
 * Drives the meter and its level sources by hand on a fake clock, so each reading and each timer
 * tick happens at a known moment. The meter tests push decibel values through a stream they own
 * and read the result straight after the push. The source tests move the clock instead and collect
 * what the polling sources emit, then check which source is picked for a given call state.
 */
#include "app/sound/mic_meter.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/voice/chain_clients.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

/// A source whose stream the test feeds; every start makes a new stream.
struct HandSource {
  // Grows by one for each start, so its size counts starts and its last element is the stream in
  // use.
  std::vector<EventStreamPtr<double>> streams;
  MicSource source() {
    // Captures this, so the HandSource must outlive any meter that may still start it.
    return [this] {
      streams.push_back(EventStream<double>::make());
      return streams.back();
    };
  }
};

TEST(MicMeter, PeakFallsThreeDecibelsPerReadingAndClipsOnFiveLoudReadings) {
  base::FakeTime time;
  MicMeter meter(time);
  HandSource hand;
  meter.start(hand.source());
  std::vector<double> levels;
  // A quieter reading lowers the level by 3 from the last one: -10, then -13, -16 and -19 despite
  // -40 coming in. The louder -5 takes over at once.
  for (double db : {-10.0, -40.0, -40.0, -40.0, -5.0}) {
    hand.streams.back()->push(db);
    levels.push_back(meter.level());
  }
  EXPECT_EQ(levels, (std::vector<double>{-10, -13, -16, -19, -5}));
  EXPECT_EQ(meter.samples(), 5);
  for (int i = 0; i < 4; ++i) {
    time.advance(100);
    hand.streams.back()->push(-0.3);
  }
  EXPECT_FALSE(meter.clipping());
  time.advance(100);
  hand.streams.back()->push(-0.3);
  EXPECT_TRUE(meter.clipping());
  // One millisecond past the five second hold, counted from the last loud reading.
  time.advance(5001);
  hand.streams.back()->push(-30);
  EXPECT_FALSE(meter.clipping());
}

TEST(MicMeter, ErrorsStopTheRunEndsRestartItAndStoppingIdleIsSilent) {
  base::FakeTime time;
  MicMeter meter(time);
  int notified = 0;
  QObject::connect(&meter, &MicMeter::changed, [&] { ++notified; });
  meter.stop();
  EXPECT_EQ(notified, 0);

  HandSource hand;
  meter.start(hand.source());
  // The restart happens inside end() itself; the size is checked with no clock step between.
  hand.streams.back()->end();
  EXPECT_EQ(hand.streams.size(), 2u) << "an ended source is started again";
  EXPECT_TRUE(meter.running());

  hand.streams.back()->fail(std::make_exception_ptr(MicCheckFailure(MicFailure::android)));
  EXPECT_FALSE(meter.running());
  ASSERT_TRUE(meter.error());
  EXPECT_EQ(std::get<MicFailure>(*meter.error()), MicFailure::android);
  EXPECT_EQ(meter.level(), -120);

  meter.start(hand.source());
  EXPECT_FALSE(meter.error()) << "a new start clears the error";
  meter.dispose();
  // Counted after dispose, so a notification from dispose itself would not matter.
  const int before = notified;
  hand.streams.back()->push(-3);
  EXPECT_EQ(notified, before);
}

TEST(MicSources, ChainReadsPeakHoldOnlyWhileItsFramesMove) {
  base::FakeTime time;
  CaptureChainState state{.installed = true, .frames = 10, .inPeakHoldDb = -7};
  // The lambda reads state by reference, so later edits reach the next poll; the last parentheses
  // start the source.
  auto stream = chainLevels([&] { return std::optional<CaptureChainState>(state); }, time)();
  std::vector<double> got;
  stream->listen([&](const double& db) { got.push_back(db); });
  time.advance(50);  // first reading: no previous counter
  state.frames = 20;
  time.advance(50);  // moved
  time.advance(50);  // unchanged
  state.installed = false;
  state.frames = 30;
  time.advance(50);  // not installed
  EXPECT_EQ(got, (std::vector<double>{-120, -7, -120, -120}));
  stream->cancel();
  // Ten more periods of 50 ms would have passed.
  time.advance(500);
  EXPECT_EQ(got.size(), 4u) << "cancelled: the timer is gone";
}

TEST(MicSources, PickFollowsTheCallAndWhatExists) {
  base::FakeTime time;
  auto chain = [] { return std::optional<CaptureChainState>(); };
  auto speaking = [] { return true; };
  EXPECT_TRUE(pickMicSource(true, chain, speaking, nullptr, {}, time));
  EXPECT_TRUE(pickMicSource(true, {}, speaking, nullptr, {}, time));
  EXPECT_FALSE(pickMicSource(true, {}, {}, nullptr, {}, time));
  EXPECT_FALSE(pickMicSource(false, chain, speaking, nullptr, {}, time)) << "no recorder outside a call";
  auto spoken = pickMicSource(true, {}, speaking, nullptr, {}, time);
  auto stream = (*spoken)();
  std::vector<double> got;
  stream->listen([&](const double& db) { got.push_back(db); });
  time.advance(100);
  // Speech without a chain reads as a fixed -12 every 50 ms, hence two values in 100 ms.
  EXPECT_EQ(got, (std::vector<double>{-12, -12}));
  stream->cancel();
}

}  // namespace
}  // namespace tovrin::app
