/*
 * Runs AudioPacer on a clock moved by hand, checking when each 480-frame piece comes out and how
 * AudioTimeline counts silence, padding, gaps and trimming. PacerRun is the driver: block first
 * lets the deadlines up to its time pass through advance_to, then hands the samples to accept, and
 * both routes end in the same push callback, which records the pieces. The last test does without
 * the driver, to let a consumer refuse a piece.
 */
#include "stream/src/live/record/audio_pacer.h"

#include <gtest/gtest.h>

#include <optional>

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A piece cut down to its first and last value, enough to tell one block's sound from silence.
struct Piece {
  std::int64_t at_ms;  // the instant the piece stands for
  std::int16_t first;
  std::int16_t last;
  bool operator==(const Piece&) const = default;
};

// Drives a pacer the way a feed thread does, on a clock the test moves: every deadline that
// passes before the next block is a wait that ended without one.
class PacerRun {
  // The hour keeps instants before at(0), such as the piece at -10 ms, above the clock's epoch.
  static Clock::time_point at(std::int64_t ms) { return Clock::time_point{} + 1h + std::chrono::milliseconds(ms); }
  // Builds the callback that both fill and accept take. It captures this, so it must not outlive
  // the run; returning true lets push_pieces go on.
  auto push() {
    return [this](std::vector<std::int16_t>& pending, Clock::time_point now) {
      return push_pieces(pending, now, [this](std::span<const std::int16_t, 960> v, Clock::time_point instant) {
        pieces.push_back(
            {std::chrono::duration_cast<std::chrono::milliseconds>(instant - at(0)).count(), v[0], v[959]});
        return true;
      });
    };
  }

 public:
  PacerRun() : pacer_(11520, &timeline_) {}

  // Fills at each deadline up to and including ms, so a block that arrives exactly on a deadline
  // comes after the silence. Before the first block there is no deadline to serve and the loop
  // ends at once.
  void advance_to(std::int64_t ms) {
    for (;;) {
      const auto wait = pacer_.wait_time(now_);
      if (!pacer_.started() || now_ + wait > at(ms)) {
        break;
      }
      now_ += wait;
      ASSERT_TRUE(pacer_.fill(now_, push()));
    }
    now_ = at(ms);
  }

  // position counts frames and may wrap; the samples are interleaved stereo, hence frames * 2.
  void block(std::int64_t ms, std::uint32_t position, std::int16_t value, std::size_t frames = 960) {
    advance_to(ms);
    std::vector<std::int16_t> values(frames * 2, value);
    ASSERT_TRUE(pacer_.accept(std::span<const std::int16_t>(values), position, now_, push()));
  }

  std::vector<Piece> pieces;
  AudioTimeline timeline_;
  AudioPacer<std::int16_t, Clock>& pacer() { return pacer_; }

 private:
  // Holds a pointer to timeline_, so it is declared after it and destroyed first.
  AudioPacer<std::int16_t, Clock> pacer_;
  Clock::time_point now_ = at(0);
};

TEST(AudioPacer, NothingComesOutBeforeTheFirstBlock) {
  PacerRun run;
  EXPECT_EQ(run.pacer().wait_time(Clock::now()), 200ms);
  run.advance_to(5000);
  EXPECT_TRUE(run.pieces.empty());
}

TEST(AudioPacer, OnTimeBlocksGiveTwoPiecesEachAndNothingElse) {
  PacerRun run;
  for (std::uint32_t i = 0; i < 5; ++i) {
    run.block(i * 20, i * 960, static_cast<std::int16_t>(i + 1));
  }
  // A 960-frame block lasts 20 ms and its last piece carries the arrival time: the block at 20 ms
  // gives pieces at 10 and 20.
  EXPECT_EQ(run.pieces, (std::vector<Piece>{{-10, 1, 1},
                                            {0, 1, 1},
                                            {10, 2, 2},
                                            {20, 2, 2},
                                            {30, 3, 3},
                                            {40, 3, 3},
                                            {50, 4, 4},
                                            {60, 4, 4},
                                            {70, 5, 5},
                                            {80, 5, 5}}));
  EXPECT_EQ(run.timeline_.frames, 5u);
  EXPECT_EQ(run.timeline_.filler + run.timeline_.padded + run.timeline_.trimmed + run.timeline_.gaps, 0u);
}

TEST(AudioPacer, SilenceStartsFortyMillisecondsAfterABlockThenEveryTen) {
  PacerRun run;
  run.block(0, 0, 7);
  // Stops short of the deadline at 100 ms: two pieces of sound and six of silence make eight.
  run.advance_to(95);
  ASSERT_EQ(run.pieces.size(), 8u);
  std::vector<std::int64_t> silence;
  for (std::size_t i = 2; i < run.pieces.size(); ++i) {
    EXPECT_EQ(run.pieces[i].first, 0);
    silence.push_back(run.pieces[i].at_ms);
  }
  EXPECT_EQ(silence, (std::vector<std::int64_t>{40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(run.timeline_.filler, 6u * 480u);
}

// expected names just the counters that should not be zero. Its frames field is not compared, as
// the test itself asks for 2.
struct LateCase {
  const char* name;
  std::int64_t second_ms;         // arrival of the second block
  std::uint32_t second_position;  // relative to the first block
  std::size_t first_frames;       // frames of the first block
  AudioTimeline expected;
};

class AudioPacerLate : public ::testing::TestWithParam<LateCase> {};

TEST_P(AudioPacerLate, PadsTrimsAndCountsOnThePositionsTimeline) {
  const auto& c = GetParam();
  // 4294966500 + 960 passes 2^32 and becomes 164, so the second position is numerically smaller
  // than the first.
  for (const std::uint32_t base : {0u, 4294966500u}) {  // wrapping positions count as contiguous
    SCOPED_TRACE(base);
    PacerRun run;
    run.block(0, base, 1, c.first_frames);
    run.block(c.second_ms, base + c.second_position, 2);
    const auto& t = run.timeline_;
    EXPECT_EQ(t.frames, 2u);
    EXPECT_EQ(t.gaps, c.expected.gaps);
    EXPECT_EQ(t.longest_gap, c.expected.longest_gap);
    EXPECT_EQ(t.filler, c.expected.filler);
    EXPECT_EQ(t.padded, c.expected.padded);
    EXPECT_EQ(t.lost, c.expected.lost);
    EXPECT_EQ(t.trimmed, c.expected.trimmed);
    EXPECT_EQ(t.trims, c.expected.trims);
    // Every frame that came in or was made up is handed on, less the trimmed ones.
    const std::uint64_t values = run.pieces.size() * 960 + run.pacer().pending().size();
    // The factor 2 turns frames into values. For late_by_65ms this is 2 * (960 + 960 + 1440 - 960)
    // = 4800.
    EXPECT_EQ(values, 2 * (c.first_frames + 960 + t.filler + t.padded - t.trimmed));
  }
}

// Gaps are measured from 960 frames past the first position, even where the first block held 720.
// In partial_then_gap, 720 frames of silence cover the gap of 480 and the other 240 are trimmed;
// in jump_of_100ms, the 4800 missing frames split into 2880 padded and 1920 lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioPacerLate,
    ::testing::Values(
        LateCase{"contiguous", 20, 960, 960, {}},
        // Three silence pieces went out (1440 frames): the whole next block is trimmed.
        LateCase{"late_by_65ms", 65, 960, 960, {.filler = 1440, .trimmed = 960, .trims = 1}},
        LateCase{"jump_of_100ms", 20, 960 + 4800, 960, {.gaps = 1, .longest_gap = 4800, .padded = 2880, .lost = 1920}},
        // 240 frames were held: two silence pieces add 240 + 480 frames.
        LateCase{"partial_then_gap",
                 55,
                 960 + 480,
                 720,
                 {.gaps = 1, .longest_gap = 480, .filler = 720, .trimmed = 240, .trims = 1}},
        LateCase{"behind_without_silence", 20, 0, 960, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The block holds two pieces: refusing the first must keep the second from being offered and make
// accept return false.
TEST(AudioPacer, AConsumerThatGoesStopsThePush) {
  AudioPacer<float> pacer(7680);
  std::vector<float> block(1920, 0.5f);
  int offered = 0;
  auto push = [&](std::vector<float>& pending, Clock::time_point now) {
    return push_pieces(pending, now, [&](std::span<const float, 960>, Clock::time_point) { return ++offered < 1; });
  };
  EXPECT_FALSE(pacer.accept(std::span<const float>(block), 0, Clock::now(), push));
  EXPECT_EQ(offered, 1);
}

}  // namespace
}  // namespace tovrin::stream
