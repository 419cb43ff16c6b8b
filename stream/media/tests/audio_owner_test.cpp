/*
 * Checks the audio code that can run without a sound device: the owner thread that runs jobs and
 * holds streams, the error texts, the playback ring, the framer that cuts captured sound into
 * blocks, and the process-tree test. The owner tests pass work through AudioOwner::run_job, whose
 * result holds the job's value at index 0 or an AudioError at index 1. The ring and framer tests
 * set positions and clock times by hand, so each expected number can be worked out on paper.
 */
#include "stream/media/audio/audio_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "stream/media/audio/sound_ring.h"
#include "stream/media/capture/game_audio.h"

namespace tovrin::stream_media {
namespace {

TEST(AudioOwner, JobsRunOnTheOwnerThreadInOrder) {
  auto tid = AudioOwner::run_job([] { return std::this_thread::get_id(); });
  ASSERT_EQ(tid.index(), 0u);
  EXPECT_NE(std::get<0>(tid), std::this_thread::get_id());
  // A job that runs another job: inline, no deadlock.
  auto nested = AudioOwner::run_job([] {
    // Queueing the inner job and waiting for it would block the only thread able to run it, hence
    // the inline run.
    auto inner = AudioOwner::run_job([] { return AudioOwner::on_owner_thread(); });
    return inner.index() == 0 && std::get<0>(inner);
  });
  ASSERT_EQ(nested.index(), 0u);
  EXPECT_TRUE(std::get<0>(nested));

  auto threw = AudioOwner::run_job([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_EQ(threw.index(), 1u);
  EXPECT_EQ(std::get<1>(threw).to_string(), "audio device error: the audio owner's job panicked");
  // The thread has to outlive a throwing job, so a further job must still get its answer.
  auto after = AudioOwner::run_job([] { return 7; });
  ASSERT_EQ(after.index(), 0u);
  EXPECT_EQ(std::get<0>(after), 7);
}

// Records in its destructor whether it runs on the owner thread. The flag starts false, so it
// turns true only if the stream was destroyed, and on the right thread.
struct Probe final : HeldStream {
  explicit Probe(std::shared_ptr<std::atomic<bool>> closed_on_owner) : closed(std::move(closed_on_owner)) {}
  ~Probe() override { closed->store(AudioOwner::on_owner_thread()); }
  std::shared_ptr<std::atomic<bool>> closed;
};

TEST(AudioOwner, HeldStreamsAreDroppedOnTheOwnerThread) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto id = AudioOwner::run_job([closed] {
    const auto id = AudioOwner::next_stream_id();
    AudioOwner::hold(id, std::make_unique<Probe>(closed));
    return id;
  });
  ASSERT_EQ(id.index(), 0u);
  // Called from the test's own thread, yet it continues the count begun on the owner thread, so
  // ids come from one shared counter.
  const auto second = AudioOwner::next_stream_id();
  EXPECT_EQ(second, std::get<0>(id) + 1);
  EXPECT_FALSE(closed->load());
  release_held_stream(std::get<0>(id));
  // Read straight after the call, so release_held_stream must not return before the stream is
  // gone.
  EXPECT_TRUE(closed->load());
  release_held_stream(std::get<0>(id));  // already gone: nothing happens
  release_held_stream(123456);
}

TEST(AudioOwner, ErrorTexts) {
  EXPECT_EQ((AudioError{AudioError::Kind::NoDeviceMatching, "USB", 0, false}).to_string(), "no device matching USB");
  // The flag selects the size message; otherwise the code is turned into text, -1 being libopus's
  // bad-argument error.
  EXPECT_EQ((AudioError{AudioError::Kind::Opus, {}, 0, true}).to_string(), "opus packet larger than 512 bytes");
  EXPECT_EQ((AudioError{AudioError::Kind::Opus, {}, -1, false}).to_string(), "opus: invalid argument");
  EXPECT_EQ(AudioError::thread_gone().to_string(), "audio thread stopped unexpectedly");
}

TEST(SoundRing, FillTakesWhatIsThereAndPadsWithSilence) {
  struct Case {
    // Positions run to twice the capacity, here 16, so that full and empty differ. Equal positions
    // mean empty, while write 2 and read 10 are (2 - 10) mod 16 = 8 apart, a full ring. Reading 4
    // from there starts at slot 10 mod 8 = 2 and ends at position 14.
    std::uint64_t write, read;
    std::size_t request;
    std::uint64_t taken, new_read;
    std::vector<float> expected;
  };
  // Slots hold their own index as a value, so each copy shows where it came from.
  const Case cases[] = {
      {10, 4, 4, 4, 8, {4, 5, 6, 7}},  {10, 4, 10, 6, 10, {4, 5, 6, 7, 0, 1, 0, 0, 0, 0}},
      {3, 3, 3, 0, 3, {0, 0, 0}},      {15, 9, 3, 3, 12, {1, 2, 3}},  // second lap of both
      {2, 10, 4, 4, 14, {2, 3, 4, 5}},                                // writer wrapped past 2c
  };
  for (const auto& c : cases) {
    auto ring = std::make_shared<SoundRing>(8);
    for (std::size_t i = 0; i < 8; ++i) {
      ring->samples[i] = static_cast<float>(i) / 10.0f;
    }
    ring->write_position = c.write;
    SoundReader reader{ring, c.read, 0};
    // Prefilled with 9 so that a slot left unwritten, rather than padded with silence, would show.
    std::vector<float> out(c.request, 9.0f);
    EXPECT_EQ(fill_sound_output(out, reader, 10.0f * 0.1f), c.taken) << c.write << "/" << c.read;
    EXPECT_EQ(reader.read, c.new_read);
    EXPECT_EQ(ring->read_position, c.new_read);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i], c.expected[i] / 10.0f, 1e-6) << i;
    }
  }
  auto ring = std::make_shared<SoundRing>(4);
  ring->samples = {0.75f, -0.75f, 0.25f, 0.0f};
  ring->write_position = 3;
  SoundReader reader{ring, 0, 0};
  std::vector<float> out(3);
  // Gain 2 makes 0.75 into 1.5, which has to be clamped to 1, while 0.25 becomes 0.5 unclamped.
  fill_sound_output(out, reader, 2.0f);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 0.5f}));
}

// Two values per frame, for stereo.
std::vector<float> tone(std::size_t frames, float value) {
  return std::vector<float>(frames * 2, value);
}

TEST(AudioFramer, PositionsFollowTheCaptureClock) {
  std::vector<GameAudioFrame> out;
  AudioFramer framer(100);
  // Times count 100 ns steps, so 480 frames at 48 kHz last 100'000 of them. A block is 960 frames
  // or 1920 values: this push fills half of one, and the silence completes it from value 960 on.
  framer.push(tone(480, 0.5f), 1'000'000, out);  // 10 ms
  EXPECT_TRUE(out.empty());
  framer.push_silence(960, 1'100'000, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].position, 100u);
  EXPECT_EQ(out[0].samples[0], 0.5f);
  EXPECT_EQ(out[0].samples[959], 0.5f);
  EXPECT_EQ(out[0].samples[960], 0.0f);
  framer.push(tone(960, 0.1f), 1'300'000, out);
  ASSERT_EQ(out.size(), 2u);
  // The first block began at the constructor's 100, so the next is at 100 + 960.
  EXPECT_EQ(out[1].position, 1060u);

  // Jumps: 1920 frames away is absorbed, 1921 restarts at the clock's position.
  struct Case {
    std::int64_t jump_frames;
    bool restarts;
  };
  for (const auto& c : {Case{1920, false}, Case{1921, true}, Case{-1921, true}, Case{-1920, false}}) {
    AudioFramer f(0);
    std::vector<GameAudioFrame> blocks;
    f.push(tone(2400, 0.1f), 10'000'000, blocks);  // two blocks out, the buffer ends at frame 2400
    const std::int64_t frames = 2400 + c.jump_frames;
    // Adding 47'999 rounds the time up, so that converting it back with truncation gives exactly
    // the intended frame and the 1920 limit is hit to the frame.
    const std::int64_t t = 10'000'000 + (frames * 10'000'000 + 47'999) / 48'000;
    f.push(tone(10, 0.2f), static_cast<std::uint64_t>(t), blocks);
    // The ten new frames are 20 values. Finding only those means the 480 frames left from the
    // first push are no longer in the buffer.
    EXPECT_EQ(f.buffered_values() == 20, c.restarts) << c.jump_frames;
    if (c.restarts) {
      EXPECT_EQ(static_cast<std::int64_t>(f.position()), frames);
    }
  }

  // Starts 512 frames below 2^32, so the second block's position wraps to 960 - 512 = 448.
  AudioFramer wrap(0xFFFFFE00u);
  std::vector<GameAudioFrame> blocks;
  wrap.push(tone(960 * 3, 0.0f), 5'000, blocks);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].position, 0xFFFFFE00u + 960u);
  EXPECT_EQ(blocks[2].position - blocks[1].position, 960u);
}

TEST(GameAudio, ProcessTreesAndTargetsText) {
  const auto self = static_cast<std::uint32_t>(getpid());
  EXPECT_TRUE(in_process_tree(self, self));
  EXPECT_TRUE(in_process_tree(self, static_cast<std::uint32_t>(getppid())));
  // The relation goes one way: a child belongs to its parent's tree, but not the reverse.
  EXPECT_FALSE(in_process_tree(static_cast<std::uint32_t>(getppid()), self));
  EXPECT_EQ((LoopbackTarget{LoopbackTarget::Mode::AllBut, 42}).to_string(), "AllBut(42)");
}

}  // namespace
}  // namespace tovrin::stream_media
