/*
 * Tests the viewer's game sound without a sound device: the drift resampler and its control, the
 * choice of channel count, the bounded queue, volume, dropout counting and the playout that joins
 * several of them. The playout tests give GamePlayout a ring and a clock that they move by hand.
 * Frames go in through frame(), which fills the ring, and consume() takes samples out as a device
 * would, so each fill level and waiting time can be worked out exactly. Sizes are in interleaved
 * stereo samples at 48 kHz: 960 are 10 ms and 96 are 1 ms.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>
#include <sstream>

#include "stream/src/watch/drift_resampler.h"
#include "stream/src/watch/game_sound.h"
#include "stream/src/watch/game_sound_output.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

// A 10 ms chunk whose right channel is the left one negated, so mixed or swapped channels would
// show. `start` counts frames and carries the phase from chunk to chunk.
std::vector<float> sine_chunk(std::size_t start, double hz) {
  std::vector<float> out(960);
  for (std::size_t i = 0; i < 480; ++i) {
    const auto v =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) / 48000));
    out[2 * i] = v;
    out[2 * i + 1] = -v;
  }
  return out;
}

TEST(DriftResampler, UnitRatioIsTheInputDelayedByHalfTheTaps) {
  DriftResampler r;
  std::vector<float> all;
  for (std::size_t c = 0; c < 10; ++c) {
    const auto in = sine_chunk(c * 480, 440);
    const auto out = r.step(in, 1.0);
    ASSERT_EQ(out.size(), 960u);
    all.insert(all.end(), out.begin(), out.end());
  }
  EXPECT_EQ(r.delay_frames(), 64u);
  double worst = 0;
  // The first 200 frames are left out because the filter still holds the silence from before the
  // input; this also keeps i - 64 from going below zero.
  for (std::size_t i = 200; i < 4000; ++i) {
    const double expected = 0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i - 64) / 48000);
    worst = std::max(worst, std::abs(all[2 * i] - expected));
    EXPECT_FLOAT_EQ(all[2 * i + 1], -all[2 * i]);
  }
  EXPECT_LT(worst, 1e-3);
}

TEST(DriftResampler, RatiosSetTheOutputLengthAndOddInputPassesUnchanged) {
  struct Case {
    double ratio;
    double frames_per_second;
  };
  // 100 chunks of 480 frames are one second, 48000 frames in, so a ratio of 0.999 gives 47952 out.
  // The tolerance of 2 covers the fraction of a frame held back at chunk borders.
  for (const Case c : {Case{0.999, 47952}, Case{1.0005, 48024}, Case{1.001, 48048}}) {
    DriftResampler r;
    std::size_t frames = 0;
    for (std::size_t k = 0; k < 100; ++k) {
      frames += r.step(sine_chunk(k * 480, 1000), c.ratio).size() / 2;
    }
    EXPECT_NEAR(static_cast<double>(frames), c.frames_per_second, 2.0) << c.ratio;
  }
  DriftResampler r;
  // 1000 samples are not the 960 of a 10 ms chunk, so they come back as they are even with a good
  // ratio.
  const std::vector<float> odd(1000, 0.25f);
  const auto same = r.step(odd, 1.0);
  EXPECT_EQ(std::vector<float>(same.begin(), same.end()), odd);
  const auto chunk = sine_chunk(0, 300);
  // Ratios two percent off and NaN are refused by passing the chunk through: the sound goes on
  // uncorrected.
  for (const double bad : {1.02, 0.98, std::nan("")}) {
    const auto out = r.step(chunk, bad);
    EXPECT_EQ(std::vector<float>(out.begin(), out.end()), chunk) << bad;
  }
}

TEST(DriftControl, CorrectionFromASteadyAverage) {
  struct Case {
    std::uint64_t fill_ms;
    double ppm;
    double ratio;
  };
  // The correction is 50 ppm for each ms away from 40, held within 1000 either way: 30 gives -10 *
  // 50 = -500, while 70 would give 1500 and is cut to 1000. The ratio is 1 - ppm / 1000000, so a
  // ring too full gets fewer frames.
  for (const Case c : {Case{70, 1000, 0.999}, Case{30, -500, 1.0005}, Case{40, 0, 1.0}, Case{0, -1000, 1.001}}) {
    DriftControl d(DriftControl::Mode::FirstPending);
    for (int i = 0; i < 5; ++i) {
      d.step(c.fill_ms);
    }
    EXPECT_DOUBLE_EQ(d.correction_ppm(), c.ppm) << c.fill_ms;
    EXPECT_DOUBLE_EQ(d.ratio(), c.ratio) << c.fill_ms;
  }
  DriftControl d(DriftControl::Mode::FirstPending);
  d.step(40);
  // 40 + (240 - 40) / 200 = 41.
  d.step(240);  // smoothed over 200 frames: one step moves the average by 1 ms
  EXPECT_DOUBLE_EQ(d.average_ms(), 41.0);
  // The average starts afresh from the next fill instead of moving slowly from 41, and the ratio
  // is 1 at first, although 20 is below the target.
  d.reprimed();
  d.step(20);
  EXPECT_DOUBLE_EQ(d.average_ms(), 20.0);
  EXPECT_DOUBLE_EQ(d.ratio(), 1.0);
  d.dropped(95);  // a drop sets the average and keeps the ratio
  EXPECT_DOUBLE_EQ(d.average_ms(), 95.0);
  EXPECT_DOUBLE_EQ(d.ratio(), 1.0);
  // A fill of 90 would call for 0.999 with the control on.
  DriftControl off(DriftControl::Mode::Off);
  off.step(90);
  EXPECT_DOUBLE_EQ(off.ratio(), 1.0);
  EXPECT_EQ(off.mode(), DriftControl::Mode::Off);
}

TEST(GameSoundOutput, StereoFirstThenTheDevicesOwnChannelCount) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> device_default;
    std::vector<std::uint32_t> accepted;  // what the device takes
    std::vector<std::uint32_t> tried;
    std::variant<std::uint32_t, std::string> outcome;
  };
  // The outcome holds either the channel count taken or the error text. Stereo comes first even
  // when the device's default is another count, and a default of 2 is not tried again.
  const Case cases[] = {
      {"stereo taken", 6, {2, 6}, {2}, 2u},
      {"stereo refused, the default taken", 6, {6}, {2, 6}, 6u},
      {"a mono device", 1, {1}, {2, 1}, 1u},
      {"stereo is the default: tried once", 2, {}, {2}, std::string("could not open the output: refused 2")},
      {"no default known", std::nullopt, {}, {2}, std::string("could not open the output: refused 2")},
      {"both refused: the last reason", 6, {}, {2, 6}, std::string("could not open the output: refused 6")},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> tried;
    // Stands in for the device: an empty result means opened, a string is the reason for refusing.
    // It notes each try, so the order is checked too.
    const auto outcome = open_with_channels(
        [&](std::uint32_t channels) -> std::optional<std::string> {
          tried.push_back(channels);
          if (std::find(c.accepted.begin(), c.accepted.end(), channels) != c.accepted.end()) {
            return std::nullopt;
          }
          return "refused " + std::to_string(channels);
        },
        c.device_default);
    EXPECT_EQ(tried, c.tried) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

TEST(GameSound, SkewHookValues) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::int32_t> ppm;
    std::optional<std::string> why;
  };
  // Blanks around the number and a sign are accepted, and 2000 itself is within the range. A
  // number too large for 32 bits is reported as no integer, not as out of range. An unset value
  // gives neither a number nor a complaint.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {" 150 ", 150, std::nullopt},
      {"-2000", -2000, std::nullopt},
      {"+7", 7, std::nullopt},
      {"2001", std::nullopt, "2001 is outside +-2000"},
      {"abc", std::nullopt, "abc is not an integer"},
      {"+", std::nullopt, "+ is not an integer"},
      {"99999999999", std::nullopt, "99999999999 is not an integer"},
  };
  for (const auto& c : cases) {
    const SkewHook hook = parse_skew_hook(c.value);
    EXPECT_EQ(hook.ppm, c.ppm) << (c.value ? *c.value : "(unset)");
    EXPECT_EQ(hook.why, c.why) << (c.value ? *c.value : "(unset)");
  }
}

TEST(GameSound, ForwarderTakesStereoAt48kHzIntoABoundedQueue) {
  auto [tx, rx] = base::channel<GameSoundFrame>(kSoundQueueCapacity);
  SoundForwarder forward(std::move(tx));
  const std::vector<std::int16_t> frame(960, 7);
  // A wrong rate or channel count is left out of the queue but still returns true: the result says
  // whether to go on, not whether the frame was taken.
  EXPECT_TRUE(forward.forward(frame, 44100, 2));
  EXPECT_TRUE(forward.forward(std::vector<std::int16_t>(480, 7), 48000, 1));
  EXPECT_EQ(rx.queued(), 0u);
  // Three frames more than fit: they are counted as overflow and the caller is not held up or told
  // to stop.
  for (std::size_t i = 0; i < kSoundQueueCapacity + 3; ++i) {
    EXPECT_TRUE(forward.forward(frame, 48000, 2));
  }
  EXPECT_EQ(rx.queued(), kSoundQueueCapacity);
  EXPECT_EQ(forward.overflowed(), 3u);
  // With the receiver closed there is no one left to play for, which is what false reports.
  rx.close();
  EXPECT_FALSE(forward.forward(frame, 48000, 2));
}

TEST(GameSound, ChannelMapping) {
  // Mono is the mean of the two channels, (0.5 - 0.25) / 2 = 0.125. With six channels, left and
  // right go to the first two and the others are silent.
  const std::vector<float> stereo{0.5f, -0.25f, 1.0f, 0.0f};
  EXPECT_EQ(map_channels(stereo, 1), (std::vector<float>{0.125f, 0.5f}));
  EXPECT_EQ(map_channels(stereo, 2), stereo);
  EXPECT_EQ(map_channels(stereo, 6), (std::vector<float>{0.5f, -0.25f, 0, 0, 0, 0, 1.0f, 0.0f, 0, 0, 0, 0}));
}

TEST(GameSound, VolumeIsClampedAndNaNIgnored) {
  SoundVolume v(1.0f);
  // The range is 0 to 2, so sound can be raised to double. NaN has no place in a range and leaves
  // the last volume.
  v.set_volume(2.5f);
  EXPECT_FLOAT_EQ(v.gain(), 2.0f);
  v.set_volume(std::nanf(""));
  EXPECT_FLOAT_EQ(v.volume(), 2.0f);
  v.set_volume(-1.0f);
  EXPECT_FLOAT_EQ(v.volume(), 0.0f);
  v.set_volume(0.7f);
  // Muting brings the gain to zero whatever the volume.
  v.set_muted(true);
  EXPECT_FLOAT_EQ(v.gain(), 0.0f);
}

TEST(GameSound, DropoutCounterCountsGapsOfTwoAndAHalfMilliseconds) {
  // A 10 000 tone with a gap of `gap_ms` on the left channel.
  auto tone_with_gap = [](int gap_ms) {
    // 4800 frames, 100 ms, with the right channel silent throughout: a channel that was never loud
    // must not count as a dropout.
    GameSoundFrame f(2 * 4800, 0);
    for (std::size_t i = 0; i < 4800; ++i) {
      // 48 frames are 1 ms, so a gap of 3 ms covers 144 frames and counts, while one of 2 ms
      // covers 96 and falls short of the 120 that make 2.5 ms.
      const bool gap = i >= 1000 && i < 1000 + static_cast<std::size_t>(gap_ms) * 48;
      f[2 * i] = gap ? 0 : static_cast<std::int16_t>((i % 2 == 0) ? 10000 : -10000);
    }
    return f;
  };
  for (const auto& [gap, count] : {std::pair{3, 1u}, std::pair{2, 0u}, std::pair{0, 0u}}) {
    DropoutCounter d;
    EXPECT_EQ(d.feed(tone_with_gap(gap)), count) << gap;
  }
  // A steady level of 100 is too low to arm the counter, so nothing is counted.
  DropoutCounter never_armed;
  EXPECT_EQ(never_armed.feed(GameSoundFrame(9600, 100)), 0u);
  GameSoundFrame lowest(4, 0);
  lowest[0] = -32768;  // counts as 32767: arms the counter
  DropoutCounter d;
  d.feed(lowest);
  // 200 silent frames are about 4.2 ms. The loud sample came in the call before, so the counter
  // keeps its state between frames.
  EXPECT_EQ(d.feed(GameSoundFrame(2 * 200, 0)), 1u);
}

// Playout over a ring the test reads itself, as the device callback would.
struct Playout {
  // `output` is what opening gives: a GameOutput, whose ring and id are replaced by the test's
  // own, or the reason for a failure. The options reach GamePlayout unchanged.
  explicit Playout(GameSoundOptions options = {}, std::variant<GameOutput, std::string> output = GameOutput{}) {
    if (auto* o = std::get_if<GameOutput>(&output)) {
      o->ring = ring;
      o->id = 7;
    }
    log = std::make_shared<spdlog::logger>("sound-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    // Just the message, without time or level, so a test can compare a whole line.
    log->set_pattern("%v");
    // Made last because its callbacks use this object's members. They hold `this`, so a Playout
    // must stay where it was built.
    playout = std::make_unique<GamePlayout>(
        volume, stats, options,
        [output, this] {
          ++opens;
          return output;
        },
        [this] { return now; }, log);
  }
  std::uint64_t fill_ms() const {
    const auto w = ring->write_position.load();
    const auto r = ring->read_position.load();
    // Positions run over twice the capacity, so an empty ring (equal positions) differs from a
    // full one (a capacity apart). With write at 960 and read at 95040 the sum is 960 + 96000 -
    // 95040 = 1920 samples, 20 ms.
    return ((w + 2 * ring->capacity - r) % (2 * ring->capacity)) / 96;
  }
  void consume(std::uint64_t samples) {
    // Takes samples, not frames or ms, and does not check the fill: a caller must not take more
    // than there is.
    ring->read_position = (ring->read_position.load() + samples) % (2 * ring->capacity);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      playout->frame(GameSoundFrame(960, 1000));
    }
  }

  // 48000 samples, 500 ms, so the limit of 100 ms is met long before the ring is full.
  std::shared_ptr<stream_media::SoundRing> ring = std::make_shared<stream_media::SoundRing>(2 * 24000);
  std::shared_ptr<SoundVolume> volume = std::make_shared<SoundVolume>(1.0f);
  std::shared_ptr<SoundStats> stats = std::make_shared<SoundStats>();
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> log;
  GamePlayout::Clock::time_point now{};
  int opens = 0;
  // Declared last and so destroyed first, while the ring, log and clock it uses still exist.
  std::unique_ptr<GamePlayout> playout;
};

TEST(GamePlayout, NoOutputIsTriedOnceAndFramesAreStillCounted) {
  Playout p({}, std::string("no output device"));
  p.frames(3);
  // A failed opening is not tried again for the next two frames, and the log line below appears
  // once.
  EXPECT_EQ(p.opens, 1);
  EXPECT_EQ(p.stats->frames, 3u);
  EXPECT_EQ(p.stats->output.load(), OutputState::NoOutput);
  EXPECT_EQ(p.lines.str(), "watch: game audio has nothing to play through error=no output device\n");
}

TEST(GamePlayout, DropsOverAHundredMillisecondsAndReprimesWhenDry) {
  GameSoundOptions exact;  // without the converter every frame is exactly 10 ms
  exact.drift_off = true;
  Playout p(exact);
  // Nothing is consumed, so each frame adds 10 ms.
  p.frames(9);
  EXPECT_EQ(p.stats->played, 9u);
  EXPECT_EQ(p.stats->output.load(), OutputState::Open);
  p.frames(1);  // 90 + 10 is not over 100
  p.frames(1);  // 100 + 10 is
  EXPECT_EQ(p.stats->played, 10u);
  EXPECT_EQ(p.stats->dropped, 1u);
  EXPECT_EQ(p.fill_ms(), 100u);

  p.consume(100 * 96);  // the output ran dry
  p.frames(1);
  EXPECT_EQ(p.playout->reprimes(), 1u);
  EXPECT_EQ(p.fill_ms(), 30u);  // 20 ms of silence, then the frame
  EXPECT_EQ(p.stats->played, 11u);
}

TEST(GamePlayout, ASkewedProducerSettlesNearFortyMilliseconds) {
  // The producer runs 100 ppm fast; the output takes 10 ms a frame from a ring primed with 20 ms.
  GameSoundOptions options;
  options.skew_ppm = 100;
  Playout p(options);
  // 1920 samples of lead, so the first reads do not find the ring dry.
  p.ring->write_position = 20 * 96;
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (int i = 0; i < 5000; ++i) {  // 50 s of 10 ms frames; the control's time constant is 20 s
    p.frames(1);
    // Only the last 5 s are measured, when more than two time constants have passed and the start
    // no longer shows.
    if (i >= 4500) {
      low = std::min(low, p.fill_ms());
      high = std::max(high, p.fill_ms());
    }
    // Held to what is in the ring, so the read position cannot pass the write position. The fill
    // is measured before this, at its highest in each round.
    p.consume(std::min<std::uint64_t>(960, p.fill_ms() * 96));
    p.now += 10ms;
  }
  // A proportional control settles 100 / 50 ms above its target.
  EXPECT_NEAR(p.playout->drift().average_ms(), 42.0, 3.0);
  EXPECT_GE(low, 37u);
  EXPECT_LE(high, 46u);
  EXPECT_EQ(p.stats->dropped, 0u);
  EXPECT_EQ(p.playout->reprimes(), 0u);
  EXPECT_NE(p.lines.str().find("watch: game sound frames="), std::string::npos);
  EXPECT_NE(p.lines.str().find("drift_control=on skew_hook_ppm=100"), std::string::npos);
}

TEST(GamePlayout, DriftOffLeavesSamplesUnchanged) {
  GameSoundOptions options;
  options.drift_off = true;
  Playout p(options);
  // Samples are divided by 32768, so 16384 becomes 0.5. The ring starts empty at position 0, so
  // its first samples are this frame's.
  p.playout->frame(GameSoundFrame{16384, -16384, 0, 32767});
  EXPECT_FALSE(p.playout->has_converter());
  EXPECT_FLOAT_EQ(p.ring->samples[0], 0.5f);
  EXPECT_FLOAT_EQ(p.ring->samples[1], -0.5f);
  EXPECT_FLOAT_EQ(p.ring->samples[3], 32767.0f / 32768.0f);
  EXPECT_NE(p.lines.str().find("drift_control=off"), std::string::npos);
  // Time stands still unless moved; after 11 s the next frame brings out the statistics line.
  p.now += 11s;
  p.playout->frame(GameSoundFrame(960, 0));
  EXPECT_NE(p.lines.str().find("fill_avg_ms=0 skew_ppm=0"), std::string::npos);
  std::uint64_t closed = 0;
  // The closing function gets the id that opening gave, the fixture's 7.
  p.playout->end([&](std::uint64_t id) { closed = id; });
  EXPECT_EQ(closed, 7u);
  EXPECT_EQ(p.stats->output.load(), OutputState::NotOpen);
}

TEST(GamePlayout, ClicksOfTheSyncPatternAreReportedWithTheirWaitInTheRing) {
  // Shared by the playout, which reports clicks, and by the test, which reports flashes in place
  // of the video.
  auto marks = std::make_shared<SyncMarks>(
      std::make_shared<spdlog::logger>("marks", std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)));
  GameSoundOptions options;
  options.drift_off = true;  // no converter delay: the wait is the fill alone
  options.sync_marks = marks;
  Playout p(options);
  auto frame = [&](std::int16_t peak) {
    GameSoundFrame f(960, 0);
    // One loud sample in a silent frame is enough, so the whole frame has to be searched. Index 5
    // is on the right channel.
    f[5] = peak;
    p.playout->frame(f);
  };
  // The click's time pairs with a flash 100 ms before it; what the pair says is what was reported.
  auto flash_before = [&](std::chrono::milliseconds ago) { return marks->video_flash(p.now - ago); };

  p.now = GamePlayout::Clock::time_point(10s);
  // Three quiet frames put 30 ms into the ring and make the next loud one count as a click.
  frame(500);
  frame(500);
  frame(500);
  frame(9000);  // a click after quiet frames, 30 ms in the ring ahead of it
  auto pair = flash_before(100ms);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->audio_after_video_ms, 100);
  EXPECT_EQ(pair->ring_ms, 30u);

  frame(9000);  // still loud
  frame(5000);  // between: stays loud
  // Loudness goes by magnitude, so -12000 is loud too. After 5000 it is no new click: only a quiet
  // frame such as 500 or 999 ends the loud state.
  frame(-12000);
  EXPECT_FALSE(flash_before(100ms));  // no click was pending: this flash now waits
  p.now += 2s;                        // and goes stale
  frame(999);
  // Four frames, three loud ones and the quiet 999 have put 80 ms into the ring ahead of this
  // click.
  frame(8000);  // quiet then loud again
  pair = flash_before(50ms);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ring_ms, 80u);

  // Over 100 ms buffered: the frame is dropped and its click not reported, though it counts as loud.
  frame(0);  // 100 ms
  p.now += 2s;
  frame(9000);
  EXPECT_EQ(p.stats->dropped, 1u);
  p.consume(50 * 96);
  // There is room again, but the dropped frame already set the loud state, so this one starts no
  // click.
  frame(9000);
  EXPECT_FALSE(flash_before(10ms));
  p.now += 2s;

  // After the ring ran dry the click waits behind 20 ms of silence.
  frame(0);
  // Emptied exactly, which makes the next frame put its silence in first.
  p.consume(p.fill_ms() * 96);
  frame(9000);
  EXPECT_EQ(p.playout->reprimes(), 1u);
  pair = flash_before(10ms);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ring_ms, 20u);
}

}  // namespace
}  // namespace tovrin::stream
