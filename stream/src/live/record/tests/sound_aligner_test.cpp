#include "stream/src/live/record/sound_aligner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tovrin::stream {
namespace {

// Each frame's value names its own clock position, so where it lands can be read back.
std::vector<float> ramp(std::int64_t start, std::size_t frames) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = v[2 * i + 1] = static_cast<float>(start + static_cast<std::int64_t>(i) + 1);
  }
  return v;
}

std::vector<float> take(SoundAligner& a, std::int64_t at) {
  std::vector<float> out(960, -1.0f);
  a.take(at, out);
  return out;
}

// Position carried by frame i of a taken block (0 for silence).
std::int64_t pos(const std::vector<float>& block, std::size_t i) {
  return static_cast<std::int64_t>(block[2 * i]) - 1;
}

TEST(SoundAligner, ALateFirstChunkIsPaddedButOnlyLaterPadsCount) {
  SoundAligner a;
  a.push(ramp(240, 480), 720);
  auto first = take(a, 0);
  EXPECT_EQ(first[0], 0.0f);
  EXPECT_EQ(first[479], 0.0f);
  EXPECT_EQ(pos(first, 240), 240);
  EXPECT_EQ(a.counters().pads, 0u);
  auto second = take(a, 480);
  EXPECT_EQ(pos(second, 0), 480);
  EXPECT_EQ(pos(second, 239), 719);
  EXPECT_EQ(a.counters().missing, 240u);
  a.push(ramp(1200, 480), 1680);  // 10 ms after the previous chunk's end: no restart, appended
  EXPECT_EQ(a.counters().restarts, 0u);
  EXPECT_EQ(pos(take(a, 720), 0), 1200);

  // 20 ms after the previous chunk's end: a restart, the 20 ms between buffered as silence.
  SoundAligner c;
  c.push(ramp(0, 480), 480);
  c.push(ramp(1440, 480), 1920);
  EXPECT_EQ(c.counters().restarts, 1u);
  EXPECT_EQ(pos(take(c, 0), 479), 479);
  for (std::int64_t at : {480, 960}) {
    const auto gap = take(c, at);
    EXPECT_TRUE(std::all_of(gap.begin(), gap.end(), [](float v) { return v == 0.0f; }));
  }
  EXPECT_EQ(pos(take(c, 1440), 0), 1440);
  EXPECT_EQ(c.counters().missing, 0u);
  EXPECT_EQ(c.counters().pads, 0u);

  // After a stall (empty buffer) a chunk that starts late is padded, and counted.
  c.push(ramp(2880, 480), 3360);
  const auto late = take(c, 2640);
  EXPECT_EQ(late[0], 0.0f);
  EXPECT_EQ(pos(late, 240), 2880);
  EXPECT_EQ(c.counters().pads, 1u);
  EXPECT_EQ(c.counters().padded, 240u);
}

TEST(SoundAligner, NeverAnchoredGivesSilenceAndStaleFramesAreTrimmed) {
  SoundAligner a;
  auto silent = take(a, 0);
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(a.counters().missing, 480u);
  for (std::int64_t s = 0; s < 4800; s += 480) {
    a.push(ramp(s, 480), s + 480);
  }
  auto block = take(a, 2400);
  EXPECT_EQ(pos(block, 0), 2400);
  EXPECT_EQ(a.counters().trims, 1u);
  EXPECT_EQ(a.counters().trimmed, 2400u);
}

TEST(SoundAligner, OverlapsAppendUnlessTheSourceWasReplaced) {
  SoundAligner a;
  a.push(ramp(0, 960), 960);
  a.push(ramp(480, 480), 960);  // overlaps, no restart: appended behind
  EXPECT_EQ(a.buffered_frames(), 1440);
  EXPECT_EQ(a.counters().restarts, 0u);

  SoundAligner b;
  b.push(ramp(0, 960), 960);
  b.request_restart();
  b.push(ramp(10000 + 480, 480), 960);  // a new source 10 ms before the buffered end
  EXPECT_EQ(b.counters().restarts, 1u);
  EXPECT_EQ(b.buffered_frames(), 960);
  auto second = take(b, 0);
  second = take(b, 480);
  EXPECT_EQ(pos(second, 0), 10480);  // the newest 480 buffered frames were replaced
}

TEST(SoundAligner, ASlowDeviceIsMovedOnceItsOffsetPassesFifteenMilliseconds) {
  SoundAligner a;
  int pushes = 0;
  for (int i = 0; a.counters().moves == 0 && i < 400; ++i) {
    const auto stamp = static_cast<std::int64_t>(std::llround(480.0 + i * 484.8));
    a.push(ramp(stamp - 480, 480), stamp);
    ++pushes;
    // Take behind the clock to keep the buffer bounded, as the recorder does.
    if (stamp > 9600 + 480) {
      take(a, (stamp - 9600) / 480 * 480);
    }
  }
  EXPECT_EQ(a.counters().moves, 1u);
  EXPECT_GE(pushes, 32);
  EXPECT_GE(pushes * 4.8, 721.0);
  EXPECT_EQ(a.counters().restarts, 0u);
}

TEST(SoundAligner, BurstsJitterAndARestartStayInStep) {
  // Chunks stamped at their true position but delivered in bursts of up to 8, with one 30 ms
  // hole and a source restart: every taken frame is either silence or exactly its own position.
  SoundAligner a;
  std::mt19937 random(7);
  std::int64_t next = 0;
  std::int64_t taken_to = 0;
  std::int64_t wrong = 0;
  std::int64_t heard = 0;
  for (int round = 0; round < 60; ++round) {
    const int burst = std::uniform_int_distribution<int>(1, 8)(random);
    for (int i = 0; i < burst; ++i) {
      if (round == 20 && i == 0) {
        next += 1440;  // a hole
      }
      if (round == 40 && i == 0) {
        a.request_restart();
      }
      a.push(ramp(next, 480), next + 480);
      next += 480;
    }
    while (taken_to + 480 <= next - 4800) {
      auto block = take(a, taken_to);
      for (std::size_t f = 0; f < 480; ++f) {
        if (block[2 * f] != 0.0f) {
          ++heard;
          wrong += pos(block, f) != taken_to + static_cast<std::int64_t>(f);
        }
      }
      taken_to += 480;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(heard, 480 * 150);
}

TEST(MixFrames, LimitsOnlyTheMixAndReleasesSlowly) {
  std::vector<float> game(960, 0.25f), friends(960, 0.5f), mic(960, 0.125f), out(2880);
  MixLimiter limiter;
  mix_frames(limiter, game, friends, mic, false, false, out);
  EXPECT_EQ(out[0], 0.25f);    // Mix = Game without voices
  EXPECT_EQ(out[960], 0.25f);  // Game
  EXPECT_EQ(out[1920], 0.0f);  // Voices
  mix_frames(limiter, game, friends, mic, true, true, out);
  EXPECT_EQ(out[0], 0.875f);
  EXPECT_EQ(out[1920], 0.625f);

  std::vector<float> loud(960, 0.0f);
  loud[10] = 2.0f;
  loud[11] = NAN;
  mix_frames(limiter, loud, friends, mic, false, false, out);
  EXPECT_FLOAT_EQ(limiter.gain, 0.5f);
  EXPECT_EQ(out[10], 1.0f);
  EXPECT_EQ(out[960 + 10], 2.0f);  // Game is left as it is
  mix_frames(limiter, game, friends, mic, false, false, out);
  EXPECT_FLOAT_EQ(limiter.gain, 1.0f - 0.5f * 0.951229453f);

  std::vector<std::int16_t> pcm(4);
  to_pcm16(std::vector<float>{2.0f, -0.5f, NAN, -3.0f}, pcm);
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{32767, -16383, 0, -32767}));
}

}  // namespace
}  // namespace tovrin::stream
