/*
 * Drives a frame rate plan tick by tick with made-up rates, then checks the arithmetic that turns
 * raw counters into such rates. A plan starts at the top of its ladder; five strained ticks move
 * it to the lower frame rate, and an unbroken run of headroom ticks as long as the hold moves it
 * back up. A tick returns a change just when the plan moves, so the tests count the empty ticks
 * before one.
 */
#include <gtest/gtest.h>

#include "stream/src/live/rate_plan.h"

namespace tovrin::stream {
namespace {

using stream_media::ResolutionStep;
using stream_media::TickRates;

// In order: captured and encoded frames per second, then delay and encode time in ms. Against 60
// fps this is 40 encoded with 6 ms of delay, so delay is the sign that shows.
constexpr TickRates kStrained{40, 40, 6, 0};
constexpr TickRates kHeadroom{60, 60, 1, 0};
constexpr TickRates kQuiet{0.3f, 0.3f, 0, 0};

TEST(RatePlan, AdaptSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  // Surrounding whitespace does not matter, and a lone 1 switches adaptation off; an unset value,
  // 0 or 11 leaves it on.
  const Case cases[] = {{nullptr, true}, {"1", false}, {" 1 ", false}, {"\t1\n", false},
                        {"0", true},     {"11", true}, {"", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(adapt_enabled(c.value), c.on) << (c.value ? c.value : "unset");
  }
  RatePlan off(60, ResolutionStep::Native, false);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(off.tick(kStrained, 60));
  }
  EXPECT_FALSE(off.adapts());
}

TEST(RatePlan, StrainStepsDownOnTickFiveWithTheDelaySign) {
  RatePlan plan(60, ResolutionStep::P1080, true);
  ASSERT_EQ(plan.ladder().size(), 2u);
  for (int tick = 1; tick <= 4; ++tick) {
    EXPECT_FALSE(plan.tick(kStrained, 60)) << tick;
  }
  const auto change = plan.tick(kStrained, 60);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->entry, (RatePlan::Entry{30, ResolutionStep::P1080}));
  EXPECT_EQ(change->sign, "delay");
  EXPECT_EQ(plan.index(), 1u);
  // Already at the bottom: strain changes nothing more.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(plan.tick(kStrained, 30));
  }
}

TEST(RatePlan, ThirtyFramesAndQuietScreensNeverMove) {
  RatePlan thirty(30, ResolutionStep::Native, true);
  EXPECT_EQ(thirty.ladder().size(), 1u);
  RatePlan sixty(60, ResolutionStep::Native, true);
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(thirty.tick({20, 20, 9, 0}, 30));
    EXPECT_FALSE(sixty.tick(kQuiet, 60));
  }
  // A nearly still screen captures 0.3 fps; such ticks must not pile up as headroom either.
  EXPECT_EQ(sixty.headroom_run(), 0u);
  RatePlan zero(0, ResolutionStep::Native, true);
  EXPECT_EQ(zero.ladder().front().fps, 1u);
}

// Steps down (5 strained ticks), then counts `up` headroom ticks; returns the tick count used.
int down_then_up(RatePlan& plan) {
  int ticks = 0;
  // Needs an adapting plan that still has a lower step: otherwise no tick returns a change and
  // this loop never ends.
  while (!plan.tick(kStrained, 60)) {
    ++ticks;
  }
  ++ticks;
  while (!plan.tick(kHeadroom, 30)) {
    ++ticks;
  }
  return ticks + 1;
}

TEST(RatePlan, HeadroomStepsBackUpAndQuickRelapsesDoubleTheHold) {
  RatePlan plan(60, ResolutionStep::Native, true);
  // Down at tick 5, then 29 headroom ticks, a strained one, and 30 more bring it back.
  for (int i = 0; i < 5; ++i) {
    plan.tick(kStrained, 60);
  }
  ASSERT_EQ(plan.index(), 1u);
  for (int i = 0; i < 29; ++i) {
    ASSERT_FALSE(plan.tick(kHeadroom, 30));
  }
  EXPECT_FALSE(plan.tick({40, 20, 6, 0}, 30)) << "a strained tick restarts the count";
  for (int i = 0; i < 29; ++i) {
    ASSERT_FALSE(plan.tick(kHeadroom, 30));
  }
  const auto up = plan.tick(kHeadroom, 30);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->entry.fps, 60u);
  EXPECT_EQ(plan.hold(), 30u) << "no step up before this one";

  // Each relapse within 60 ticks of the step up doubles the hold, up to 480.
  const std::uint32_t holds[] = {60, 120, 240, 480, 480};
  // The first round starts with a hold of 30 and falls back within 60 ticks, so the hold becomes
  // 60 and the climb then needs 60 headroom ticks. The fifth doubling would give 960 but stays at
  // 480.
  for (const auto expected : holds) {
    down_then_up(plan);
    EXPECT_EQ(plan.hold(), expected);
  }
}

TEST(RatePlan, ARelapseLongAfterTheStepUpKeepsTheHold) {
  RatePlan plan(60, ResolutionStep::Native, true);
  down_then_up(plan);
  ASSERT_EQ(plan.index(), 0u);
  // 57 quiet ticks, then 5 strained ones: the step down comes 62 ticks after the step up.
  for (int i = 0; i < 57; ++i) {
    plan.tick(kHeadroom, 60);
  }
  for (int i = 0; i < 5; ++i) {
    plan.tick(kStrained, 60);
  }
  ASSERT_EQ(plan.index(), 1u);
  EXPECT_EQ(plan.hold(), 30u);
}

TEST(RatePlan, AfterAChangeThreeTicksDoNotCount) {
  RatePlan plan(120, ResolutionStep::Native, true);
  plan.reset(60, ResolutionStep::P720);
  EXPECT_EQ(plan.ladder().front(), (RatePlan::Entry{60, ResolutionStep::P720}));
  for (int i = 0; i < 5; ++i) {
    plan.tick(kStrained, 60);
  }
  // A quality reset gives a fresh ceiling: ticks 1..5 count again.
  plan.reset(60, ResolutionStep::P720);
  EXPECT_EQ(plan.index(), 0u);
  // Four ticks without a change and a fifth with one show that no strain carried over the reset.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(plan.tick(kStrained, 60));
  }
  EXPECT_TRUE(plan.tick(kStrained, 60));
}

TEST(RatePlan, EncodeTimeSignsWithABaseline) {
  struct Case {
    TickRates rates;
    const char* sign;
  };
  const Case cases[] = {
      {{40, 40, 1, 2.0f}, "encode"},
      {{40, 40, 6, 2.0f}, "both"},
      {{40, 40, 6, 1.0f}, "delay"},
      {{40, 40, 6, 0.5f}, "delay"},
  };
  for (const auto& c : cases) {
    RatePlan plan(60, ResolutionStep::Native, true);
    // With a ready baseline of 0.6 ms, an encode time of 2.0 ms is a sign and 1.0 ms is not; the
    // calm plan below keeps 1.5 ms under the limit too.
    plan.baseline().ready = true;
    plan.baseline().baseline_ms = 0.6f;
    std::optional<RatePlan::Change> change;
    for (int i = 0; i < 5 && !change; ++i) {
      change = plan.tick(c.rates, 60);
    }
    ASSERT_TRUE(change) << c.sign;
    EXPECT_EQ(change->sign, c.sign);
  }
  // Without strain signs a slow encoder is not strained.
  RatePlan calm(60, ResolutionStep::Native, true);
  calm.baseline().ready = true;
  calm.baseline().baseline_ms = 0.6f;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(calm.tick({40, 40, 1, 1.5f}, 60));
  }
}

TEST(RateMeasure, DeltasRatesAndTheStatsLine) {
  RateCounters previous{100, 100, 10, 10'000, 90, 1'000'000, 100, 500'000};
  const RateCounters now{160, 150, 60, 160'000, 150, 1'250'000, 50, 600'000};
  // Over half a second, 60 captured frames make 120 fps and 250,000 bytes make 4,000,000 bits per
  // second. Encode time is per frame: 150,000 us over 50 frames is 3 ms.
  const auto m = measure_rates(previous, now, 0.5f);
  EXPECT_FLOAT_EQ(m.rates.captured, 120);
  EXPECT_FLOAT_EQ(m.rates.encoded, 100);
  EXPECT_FLOAT_EQ(m.rates.encode_ms, 3);
  EXPECT_FLOAT_EQ(m.rates.delay_ms, 100) << "a counter that went back counts 0 frames, divided by 1";
  EXPECT_FLOAT_EQ(m.sent, 120);
  EXPECT_DOUBLE_EQ(m.bits_per_second, 4'000'000);
  EXPECT_EQ(previous.frames_taken, 160u);

  // The call above left previous equal to now, so differences and interval are both zero here, and
  // the rates must be 0, not NaN.
  const auto zero = measure_rates(previous, now, 0);
  EXPECT_EQ(zero.rates.captured, 0);
  EXPECT_EQ(zero.rates.encode_ms, 0);

  StatsInputs in{media::VideoCodec::Av1, 1920, 1080, 4500, 7, true, StreamEncoder::Cpu, 0};
  MeasuredRates r;
  r.sent = 29.96f;
  r.bits_per_second = 4'499'600;
  const auto line = stats_line(r, in);
  EXPECT_FLOAT_EQ(line.fps, 30.0f);
  EXPECT_EQ(line.kbps, 4500u);
  EXPECT_EQ(line.target_fps, 1u);
  EXPECT_EQ(line.encoder, StreamEncoder::Cpu);
  // 10^13 bits per second is 10^10 kbps, more than 32 bits hold, so it is capped; the negative
  // rate below becomes 0.
  r.bits_per_second = 1e13;
  EXPECT_EQ(stats_line(r, in).kbps, UINT32_MAX);
  r.bits_per_second = -5;
  EXPECT_EQ(stats_line(r, in).kbps, 0u);
}

}  // namespace
}  // namespace tovrin::stream
