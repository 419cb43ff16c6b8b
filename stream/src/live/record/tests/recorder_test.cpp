// The recorder driven as its thread drives it, with OpenH264 units and synthetic sound.
#include "stream/src/live/record/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "stream/src/live/record/info.h"
#include "stream/src/live/record/tests/test_media.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::FakeVolumes;

class NoAac final : public AacEncoderFactory {
 public:
  AacCreate create(std::uint32_t) const override { return AacUnavailable{}; }
};

bool flash(int i) {
  return i == 30 || i == 60;
}

struct Rig {
  std::string dir = testing::temp_dir();
  FakeVolumes volumes;
  PartSink sink;
  std::shared_ptr<RecordingShared> shared = std::make_shared<RecordingShared>();
  int keyframe_requests = 0;
  RecordClock::time_point t0 = RecordClock::time_point{} + 1000s;
  std::unique_ptr<Recorder> recorder;

  explicit Rig(const AacEncoderFactory& factory = aac_encoder_factory(),
               std::optional<std::uint64_t> part_limit = std::nullopt)
      : sink(dir, "Test", RecordingStamp{2026, 1, 2, 3, 4, 5}, 0, std::nullopt, part_limit, volumes) {
    shared->seq = 7;
    recorder = std::make_unique<Recorder>(
        sink, factory, [this] { ++keyframe_requests; }, shared, t0, Recorder::Inputs{false, true, false, true});
    recorder->start_key_wait(t0);
  }
  ~Rig() { fs::remove_all(dir); }

  RecordUnit unit(const testing::H264Clip& clip, int i, std::uint32_t stamp, std::uint32_t w = 128) {
    RecordUnit u;
    u.unit.data = std::make_shared<std::vector<std::uint8_t>>(clip.units[static_cast<std::size_t>(i)]);
    u.unit.timestamp = stamp;
    u.unit.keyframe = clip.keyframes[static_cast<std::size_t>(i)];
    u.captured = t0 + 100ms + i * 100ms / 3;
    u.width = w;
    u.height = 72;
    return u;
  }
  // 10 ms of game sound and microphone ending at clock frame `end`: silence with a click where
  // a flash is on screen.
  void sound_until(std::int64_t end) {
    std::vector<std::int16_t> game(960);
    std::vector<float> mic(960);
    for (; sound_at_ + 480 <= end; sound_at_ += 480) {
      for (int f = 0; f < 480; ++f) {
        const std::int64_t at = sound_at_ + f;
        const bool click = (at >= 52800 && at < 53040) || (at >= 100800 && at < 101040);
        game[2 * static_cast<std::size_t>(f)] = game[2 * static_cast<std::size_t>(f) + 1] = click ? 20000 : 0;
        mic[2 * static_cast<std::size_t>(f)] = mic[2 * static_cast<std::size_t>(f) + 1] =
            static_cast<float>(0.05 * std::sin(static_cast<double>(at) * 0.07));
      }
      const auto instant = t0 + std::chrono::nanoseconds((sound_at_ + 480) * 1000000 / 48);
      recorder->push_game(game, instant);
      recorder->push_mic(mic, instant);
    }
  }
  // Mixes the sound to the end of the video, as a stop does, and finishes the recording.
  void finish_at_video_end(RecordStop reason) {
    const std::int64_t end =
        recorder->mix_start() + static_cast<std::int64_t>((recorder->highest_time() + 3000) * 8 / 15);
    sound_until(end + 480);
    ASSERT_FALSE(recorder->mix_record_audio(end));
    recorder->finish(reason, true);
  }
  std::int64_t sound_at_ = 0;
};

TEST(Recorder, RecordsAPartThatPlaysWithTracksInStepWithTheVideo) {
  const auto clip = testing::encode_pattern(128, 72, 90, 30, flash);
  Rig rig;
  ASSERT_FALSE(rig.recorder->open_start_encoders());
  // A delta unit before any keyframe is skipped.
  RecordUnit early = rig.unit(clip, 1, 1);
  early.unit.keyframe = false;
  rig.recorder->accept_video(early);
  EXPECT_FALSE(rig.recorder->part_open());
  for (int i = 0; i < 90; ++i) {
    rig.recorder->accept_video(rig.unit(clip, i, 4000000000u + static_cast<std::uint32_t>(i) * 3000u));
    const std::int64_t now = rig.recorder->clock_position(rig.t0 + 100ms + i * 100ms / 3);
    rig.sound_until(now);
    ASSERT_FALSE(rig.recorder->mix_record_audio(now - 9600));
  }
  rig.finish_at_video_end(RecordStop::Asked);
  EXPECT_EQ(rig.recorder->frames_in(), 91u);
  EXPECT_EQ(rig.recorder->frames_skipped(), 1u);
  EXPECT_EQ(rig.recorder->frames_written(), 90u);
  EXPECT_FALSE(rig.shared->on);
  EXPECT_EQ(rig.shared->final_reason, static_cast<std::uint8_t>(RecordStop::Asked) + 1);
  EXPECT_EQ(rig.shared->ms, 3000u);
  const auto events = rig.recorder->take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().reason, RecordStop::Asked);
  EXPECT_EQ(events.back().seq, 7u);

  const std::string file = rig.dir + "/Tovrin 2026-01-02 03-04-05 Test.mp4";
  const auto read = run_recinfo(file);
  ASSERT_TRUE(read.ok()) << read.error().message;
  const auto& info = read.value();
  EXPECT_TRUE(info.complete);
  ASSERT_EQ(info.streams.size(), 4u);
  EXPECT_EQ(info.streams[0].samples, 90u);
  for (std::size_t t = 1; t < 4; ++t) {
    // Each track ends with the mixed sound: 3 s, give or take one AAC frame.
    EXPECT_NEAR(info.streams[t].end_ms, info.streams[0].end_ms, 1024 * 1000.0 / 48000.0) << t;
  }
  const auto& marks = *info.marks;
  EXPECT_EQ(marks.flashes_ms, (std::vector<double>{1000.0, 2000.0}));
  // Mix and Game carry the clicks at the flashes (a few samples of AAC smear); Voices has none.
  for (std::size_t t : {0u, 1u}) {
    ASSERT_EQ(marks.clicks_ms[t].size(), 2u) << t;
    EXPECT_NEAR(marks.clicks_ms[t][0], 1000.0, 2.0);
    EXPECT_NEAR(marks.clicks_ms[t][1], 2000.0, 2.0);
  }
  EXPECT_TRUE(marks.clicks_ms[2].empty());
}

struct PartCase {
  const char* name;
  bool resize;                              // the second half has another picture size
  std::optional<std::uint64_t> part_limit;  // one byte stands for the 4 GiB of FAT32
};

class RecorderParts : public ::testing::TestWithParam<PartCase> {};

TEST_P(RecorderParts, PartTwoStartsAtTheKeyframeThatFollows) {
  const auto& c = GetParam();
  const auto small = testing::encode_pattern(128, 72, 30, 30);
  const auto large = testing::encode_pattern(160, 96, 30, 30);
  Rig rig(aac_encoder_factory(), c.part_limit);
  for (int i = 0; i < 60; ++i) {
    RecordUnit u = i < 30 || !c.resize ? rig.unit(small, i % 30, static_cast<std::uint32_t>(i) * 3000u)
                                       : rig.unit(large, i - 30, static_cast<std::uint32_t>(i) * 3000u, 160);
    u.captured = rig.t0 + 100ms + i * 100ms / 3;
    rig.recorder->accept_video(u);
    const std::int64_t now = rig.recorder->clock_position(u.captured);
    rig.sound_until(now);
    ASSERT_FALSE(rig.recorder->mix_record_audio(now - 4800));
    if (c.part_limit && i == 29) {
      EXPECT_EQ(rig.keyframe_requests, 1);  // once, however many frames pass the limit
      EXPECT_EQ(rig.recorder->parts(), 1u);
    }
  }
  rig.finish_at_video_end(RecordStop::StreamEnded);
  EXPECT_EQ(rig.recorder->parts(), 2u);
  for (const char* name : {"Tovrin 2026-01-02 03-04-05 Test.mp4", "Tovrin 2026-01-02 03-04-05 Test (2).mp4"}) {
    const auto read = read_recording_info(rig.dir + "/" + name);
    ASSERT_TRUE(read.ok()) << name;
    const auto& info = read.value();
    EXPECT_TRUE(info.complete) << name;
    EXPECT_EQ(info.streams.at(0).samples, 30u) << name;
    EXPECT_EQ(info.streams.at(0).keyframes, 1u) << name;
    EXPECT_DOUBLE_EQ(*info.streams[0].first_ms, 0.0) << name;
    // The sound of a part runs from the block that follows its first keyframe to the block that
    // released the next part's: within a block and an AAC frame of the video at both ends.
    EXPECT_LE(*info.streams[1].first_ms, 10.0) << name;
    // libavformat gives a lone fragment's video packets no duration: the video ends a frame after
    // its last sample.
    const double video_end = *info.streams[0].last_ms + 1000.0 / 30;
    EXPECT_NEAR(info.streams[1].end_ms, video_end, 10.0 + 1024 * 1000.0 / 48000.0) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, RecorderParts,
                         ::testing::Values(PartCase{"NewPictureSize", true, std::nullopt},
                                           PartCase{"PastTheFat32Limit", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Recorder, ALostUnitAsksForOneKeyframeAndSkipsToIt) {
  const auto clip = testing::encode_pattern(128, 72, 40, 30);
  Rig rig;
  for (int i = 0; i < 40; ++i) {
    if (i == 5 || i == 7) {
      ++rig.shared->units_dropped;
    }
    rig.recorder->accept_video(rig.unit(clip, i, static_cast<std::uint32_t>(i) * 3000u));
  }
  EXPECT_EQ(rig.keyframe_requests, 1);
  EXPECT_EQ(rig.recorder->frames_skipped(), 25u);  // 5 to 29, up to the keyframe at 30
}

TEST(Recorder, NoAacEncoderMeansNoPart) {
  const NoAac none;
  Rig rig(none);
  EXPECT_EQ(rig.recorder->open_start_encoders(), RecordStop::NoAac);
  rig.recorder->finish(RecordStop::NoAac, true);
  EXPECT_EQ(rig.recorder->take_events().back().part, 0u);
  EXPECT_TRUE(fs::is_empty(rig.dir));
}

}  // namespace
}  // namespace tovrin::stream
