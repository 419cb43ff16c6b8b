/*
 * Checks how game sound blocks of floats become 16-bit frames for a sink and pieces for a tap, and
 * how the marks tone, gaps, drift and flash picture are worked out. Two feed tests queue their
 * taps and blocks first, close the block input, then run the feed to its end on the test's own
 * thread, so results can be read once the run returns. Another starts and stops a live feed and
 * polls the sink while it fills. The other tests call single functions with ordinary and edge
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "stream/src/live/game_audio_feed.h"
#include "stream/src/live/marks_tone.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

class RecordingSink final : public GameAudioSink {
 public:
  // Stores the frame before answering, so a refused frame still counts as delivered to the sink.
  // The span is only a view, hence the copy. A returned string means refusal, and nullopt means
  // the frame was taken.
  std::optional<std::string> capture_audio_frame(std::span<const std::int16_t, 960> values) override {
    std::lock_guard lock(mutex);
    frames.emplace_back(values.begin(), values.end());
    return refuse ? std::optional<std::string>("full") : std::nullopt;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  // Needed for the live marks test, where count() polls while the feed delivers frames. Tests that
  // call run() read frames without it, after the run has returned.
  std::mutex mutex;
  std::vector<std::vector<std::int16_t>> frames;
  bool refuse = false;
};

// The samples rise by 1/4096 each, so a sample's value tells its index and a swapped or shifted
// frame shows up. The top value stays below 0.5, clear of clamping. The position does not affect
// the samples, so two blocks differ only in position.
media::GameAudioFrame ramp_block(std::uint32_t position) {
  media::GameAudioFrame block;
  for (std::size_t i = 0; i < block.samples.size(); ++i) {
    block.samples[i] = static_cast<float>(i) / 4096.0f;
  }
  block.position = position;
  return block;
}

// The scale is 32767 on both sides, so -32768 is not produced even when clamping. Truncation goes
// toward zero: 0.99999 x 32767 is about 32766.67 and gives 32766, and -0.5 gives -16383.5, then
// -16383. NaN becomes silence.
TEST(GameAudioFeed, SamplesBecomeSixteenBitsClampedAndTruncated) {
  const std::vector<std::pair<float, std::int16_t>> cases = {{1.5f, 32767},
                                                             {-1.5f, -32767},
                                                             {0.99999f, 32766},
                                                             {-0.5f, -16383},
                                                             {0.0f, 0},
                                                             {std::numeric_limits<float>::quiet_NaN(), 0},
                                                             {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_i16(in), out) << in;
  }
}

TEST(GameAudioFeed, PacingIsOffOnlyForExactlyOne) {
  EXPECT_FALSE(audio_pacing_on("1"));
  for (const char* value : {static_cast<const char*>(nullptr), " 1", "true", "0", ""}) {
    EXPECT_TRUE(audio_pacing_on(value)) << (value ? value : "(unset)");
  }
}

TEST(GameAudioFeed, KindsComeFromTheirTagsAndShowTheirTargets) {
  EXPECT_EQ(FeedKind::from_tag(0, 1234)->debug_text(), "Capture(Process(1234))");
  EXPECT_EQ(FeedKind::from_tag(1, 1234)->debug_text(), "Capture(AllBut(1234))");
  EXPECT_EQ(FeedKind::from_tag(2, 1234)->debug_text(), "Marks");
  EXPECT_FALSE(FeedKind::from_tag(3, 1234));
}

// Holds both ends of the feed's three channels: blocks in, tap changes in, and replaced taps back
// out.
struct FeedChannels {
  FeedChannels() {
    auto [ftx, frx] = base::channel<media::GameAudioFrame>();
    auto [ttx, trx] = base::channel<std::optional<GameAudioTap>>();
    auto [rtx, rrx] = base::channel<GameAudioTap>(4);
    frames_tx = std::move(ftx);
    frames_rx = std::move(frx);
    taps_tx = std::move(ttx);
    taps_rx = std::move(trx);
    back_tx = std::move(rtx);
    back_rx = std::move(rrx);
  }
  void run(GameAudioSink& sink, bool pacing) {
    // Dropping the only block sender lets the feed end once the queued blocks are used up.
    // Everything a test wants handled must therefore be sent before run(), and run() can be used
    // once per object.
    frames_tx.reset();
    run_stream_audio(frames_rx, taps_rx, back_tx, sink, pacing);
  }
  base::Sender<media::GameAudioFrame> frames_tx;
  base::Receiver<media::GameAudioFrame> frames_rx;
  base::Sender<std::optional<GameAudioTap>> taps_tx;
  base::Receiver<std::optional<GameAudioTap>> taps_rx;
  base::Sender<GameAudioTap> back_tx;
  base::Receiver<GameAudioTap> back_rx;
};

// The parameter is the pacing flag; the same results are expected with pacing on and off.
class GameAudioFeedModes : public ::testing::TestWithParam<bool> {};

TEST_P(GameAudioFeedModes, ABlockIsTwoFramesToTheSourceAndTheTapCountsWhatItRefuses) {
  FeedChannels feed;
  auto [piece_tx, piece_rx] = base::channel<GamePiece>(3);
  auto refused = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The counter is shared, so the test can still read it after the tap has moved into the feed.
  ASSERT_EQ(feed.taps_tx.send(GameAudioTap{std::move(piece_tx), refused}), base::SendStatus::Sent);
  ASSERT_EQ(feed.frames_tx.send(ramp_block(0)), base::SendStatus::Sent);
  ASSERT_EQ(feed.frames_tx.send(ramp_block(960)), base::SendStatus::Sent);
  RecordingSink sink;
  sink.refuse = true;  // a refused frame is dropped; the feed goes on
  feed.run(sink, GetParam());
  ASSERT_EQ(sink.frames.size(), 4u);
  EXPECT_EQ(sink.frames[0][0], 0);
  EXPECT_EQ(sink.frames[0][959], to_i16(959.0f / 4096.0f));
  // The second frame starts at sample 960 of the block: 960 / 4096 is 0.234375, which becomes
  // 7679.
  EXPECT_EQ(sink.frames[1][0], to_i16(960.0f / 4096.0f));
  EXPECT_EQ(sink.frames[2], sink.frames[0]);
  EXPECT_EQ(refused->load(), 1u);  // four pieces, room for three
  auto first = piece_rx.try_recv();
  ASSERT_EQ(first.status, base::RecvStatus::Item);
  EXPECT_TRUE(std::equal(first.item->values.begin(), first.item->values.end(), sink.frames[0].begin()));
  auto second = piece_rx.try_recv();
  ASSERT_EQ(second.status, base::RecvStatus::Item);
  // A frame's 960 values are 480 left and right pairs, which last 10 ms at 48000 pairs a second.
  EXPECT_EQ(second.item->instant - first.item->instant, 10ms);
}

INSTANTIATE_TEST_SUITE_P(Pacing, GameAudioFeedModes, ::testing::Values(false, true));

TEST(GameAudioFeed, AReplacedTapComesBackAndNoneDetaches) {
  FeedChannels feed;
  auto [a_tx, a_rx] = base::channel<GamePiece>(10);
  auto [b_tx, b_rx] = base::channel<GamePiece>(10);
  auto a_refused = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto b_refused = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The second tap pushes out the first, and the nullopt pushes out the second, so they come back
  // in that order. The counters' addresses serve to tell them apart.
  ASSERT_EQ(feed.taps_tx.send(GameAudioTap{std::move(a_tx), a_refused}), base::SendStatus::Sent);
  ASSERT_EQ(feed.taps_tx.send(GameAudioTap{std::move(b_tx), b_refused}), base::SendStatus::Sent);
  ASSERT_EQ(feed.taps_tx.send(std::nullopt), base::SendStatus::Sent);
  ASSERT_EQ(feed.frames_tx.send(ramp_block(0)), base::SendStatus::Sent);
  RecordingSink sink;
  feed.run(sink, false);
  EXPECT_EQ(sink.frames.size(), 2u);
  auto back_a = feed.back_rx.try_recv();
  auto back_b = feed.back_rx.try_recv();
  ASSERT_EQ(back_a.status, base::RecvStatus::Item);
  ASSERT_EQ(back_b.status, base::RecvStatus::Item);
  EXPECT_EQ(back_a.item->refused, a_refused);
  EXPECT_EQ(back_b.item->refused, b_refused);
  // Detached before the block came: neither tap got a piece.
  back_a.item->pieces.reset();
  // The returned taps still hold the senders, so both must be dropped before the receivers can
  // read as closed.
  back_b.item->pieces.reset();
  EXPECT_EQ(a_rx.try_recv().status, base::RecvStatus::Closed);
  EXPECT_EQ(b_rx.try_recv().status, base::RecvStatus::Closed);
}

TEST(GameAudioFeed, TheMarksFeedReachesTheSourceAndEndsWithTheTone) {
  MarksEpoch epoch;
  auto sink = std::make_shared<RecordingSink>();
  auto feed = start_stream_audio(*FeedKind::from_tag(2, 0), sink, true, epoch);
  ASSERT_TRUE(feed);
  auto [piece_tx, piece_rx] = base::channel<GamePiece>(100);
  attach_game_audio_tap(feed.value(), GameAudioTap{std::move(piece_tx), nullptr});
  // The deadline keeps a feed that delivers nothing from hanging the test. Six frames are three
  // blocks, or 60 ms of tone.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sink->count() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(sink->count(), 6u);
  // The closed check follows at once, so stopping must not return before the feed has released its
  // tap.
  stop_stream_audio(std::move(feed).value());
  // The tone's stop closed the feed's input, so the feed ended and let go of the tap.
  while (piece_rx.try_recv().status == base::RecvStatus::Item) {
  }
  EXPECT_EQ(piece_rx.try_recv().status, base::RecvStatus::Closed);
}

TEST(SyncMarks, GapsParseOnlyFromWellFormedValues) {
  const auto g = parse_sync_gaps("250/5");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->debug_text(), "Gaps { gap: 250ms, every: 5s, random: false }");
  ASSERT_TRUE(parse_sync_gaps("+250/5,random"));
  EXPECT_TRUE(parse_sync_gaps("+250/5,random")->random);
  // A leading plus is accepted, but a minus, a space, trailing text, a zero period, a number too
  // big to hold and a capitalised option are each refused.
  for (const char* bad : {static_cast<const char*>(nullptr), "250/0", "abc", "250", "-250/5", "250/5x", " 250/5",
                          "99999999999999999999/5", ",random", "250/5,Random"}) {
    EXPECT_FALSE(parse_sync_gaps(bad)) << (bad ? bad : "(unset)");
  }
}

TEST(SyncMarks, AGapCoversItsStretchOfEveryPeriod) {
  // The gap starts 100 ms into each period and its end is exclusive: 5349 ms is 349 ms into the
  // second period and silent, while 5350 ms is not.
  const Gaps g{250ms, 5s, false};
  const std::vector<std::pair<std::chrono::milliseconds, bool>> cases = {
      {0ms, false},    {80ms, false},  {100ms, true},  {340ms, true},   {350ms, false},
      {5000ms, false}, {5100ms, true}, {5349ms, true}, {5350ms, false}, {9999ms, false}};
  for (const auto& [t, silent] : cases) {
    EXPECT_EQ(g.in_gap(t), silent) << t.count();
  }
  const Gaps random{250ms, 5s, true};
  std::set<std::int64_t> lengths;
  for (std::int64_t k = 0; k < 40; ++k) {
    std::int64_t ms = 100;
    // Walks forward from the gap's start until sound returns, so ms - 100 is that period's gap
    // length. The 5000 bound stops the walk if the gap never ends.
    while (ms < 5000 && random.in_gap(std::chrono::milliseconds(k * 5000 + ms))) {
      ms += 1;
    }
    EXPECT_GE(ms - 100, 100);
    EXPECT_LE(ms - 100, 1900);
    lengths.insert(ms);
  }
  EXPECT_GT(lengths.size(), 30u);  // lengths differ from period to period
}

// At -1000000 ppm the clock would stand still, and below that it would run backwards. 1e400
// overflows a double.
TEST(SyncMarks, DriftThatGivesNoClockReadsAsZero) {
  const std::vector<std::pair<const char*, double>> cases = {
      {"1000", 1000},  {"-250.5", -250.5}, {nullptr, 0}, {"abc", 0}, {"12x", 0},
      {"-1000000", 0}, {"-2000000", 0},    {"nan", 0},   {"inf", 0}, {"1e400", 0}};
  for (const auto& [text, ppm] : cases) {
    EXPECT_EQ(parse_sync_drift_ppm(text), ppm) << (text ? text : "(unset)");
  }
}

TEST(SyncMarks, TheToneClicksForTenMillisecondsEveryTwoSeconds) {
  for (const std::uint64_t n : {0u, 100u, 2000u}) {  // 0 s, 2 s, 40 s
    const auto values = marks_block_values(n, false);
    std::size_t sounding = 0;
    for (std::size_t j = 0; j < 960; ++j) {
      EXPECT_EQ(values[j * 2], values[j * 2 + 1]);
      if (values[j * 2] != 0.0f) {
        ++sounding;
        EXPECT_LT(j, 480u);
      }
    }
    // The count is not exactly 480 because the sine itself can be zero, as it is at the very first
    // sample.
    EXPECT_GT(sounding, 400u) << n;
  }
  for (const std::uint64_t n : {1u, 50u, 99u, 101u}) {
    const auto values = marks_block_values(n, false);
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; })) << n;
  }
  // The sine runs on across blocks at half scale.
  const auto a = marks_block_values(7, true);
  const auto b = marks_block_values(8, true);
  EXPECT_NEAR(b[0], std::sin(static_cast<float>((8 * 960) % 48000) / 48000.0f * 2764.6016f) * 0.5f, 1e-6);
  // Index 1918 is the left value of block 7's last pair, sample 7679, just before block 8 starts
  // at 7680. Together the two checks show that the phase does not restart at the join.
  EXPECT_NEAR(a[1918], std::sin(static_cast<float>(8 * 960 - 1) / 48000.0f * 2764.6016f) * 0.5f, 1e-6);
  EXPECT_LE(*std::max_element(a.begin(), a.end()), 0.5f);
}

TEST(SyncMarks, ThePictureFlashesThenShowsAMovingBand) {
  std::vector<std::uint32_t> pixels(100, 1);
  // The flash covers the first 50 ms of an even second, so 2049 ms is its last millisecond. It
  // fills every pixel, including the ten past the last whole row.
  paint_sync_flash(pixels, 30, 0, 2049ms);
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](auto p) { return p == 0x00FFFFFFu; }));
  paint_sync_flash(pixels, 30, 0, 1020ms);  // odd second: no flash
  EXPECT_EQ(pixels[0], 0x00383838u);
  // 100 pixels of width 30: three rows, the band from row (frame x 2) mod 3 down.
  paint_sync_flash(pixels, 30, 1, 2050ms);
  EXPECT_EQ(pixels[0], 0x00202020u);
  EXPECT_EQ(pixels[59], 0x00202020u);
  EXPECT_EQ(pixels[60], 0x00383838u);
  EXPECT_EQ(pixels[89], 0x00383838u);
  EXPECT_EQ(pixels[90], 0x00202020u);  // past the last whole row
  std::vector<std::uint32_t> narrow(10, 1);
  // Ten pixels at width 30 make zero rows, so the band's row cannot be taken modulo the row count.
  paint_sync_flash(narrow, 30, 0, 1s);  // no whole row
  EXPECT_TRUE(std::all_of(narrow.begin(), narrow.end(), [](auto p) { return p == 0x00202020u; }));
  // A zero width must not be divided by, and gives no white even at time 0, where a flash would be
  // due.
  paint_sync_flash(narrow, 0, 0, 0s);
  EXPECT_EQ(narrow[0], 0x00202020u);
}

}  // namespace
}  // namespace tovrin::stream
