// A whole recording made from OpenH264 units and the real AAC encoders, read back with libavformat
// directly and through the recinfo reader.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "stream/src/live/record/info.h"
#include "stream/src/live/record/tests/test_media.h"

namespace tovrin::stream {
namespace {

using testing::encode_pattern;
using testing::H264Clip;
using testing::write_test_recording;

constexpr int kW = 160;
constexpr int kH = 96;

// 440, 880 and 1320 Hz for tracks 0, 1 and 2, so the tracks differ in content.
float tones(int track, std::size_t frame) {
  const double hz = 440.0 * (track + 1);
  return static_cast<float>(0.2 * std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / 48000.0));
}

// Flashes at frames 30 and 60 (1 s, 2 s); clicks of 5 ms at the same instants on every track.
bool flash(int i) {
  return i == 30 || i == 60;
}
float clicks(int, std::size_t frame) {
  const std::size_t in = frame % 48000;
  // The first second stays silent, otherwise frame 0 would click as well. From then on the first
  // 240 frames of each second are loud: 48000 to 48239, then 96000 to 96239.
  return frame >= 48000 && in < 240 ? 0.8f : 0.0f;
}

// The directory and the encoded clip are made once and shared by the tests. A test that writes a
// file gives it a name of its own, so the tests do not depend on their order.
class RecordingRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Plain pointers, because the suite's set-up is static and runs before a fixture object
    // exists. TearDownTestSuite frees them.
    dir_ = new std::string(testing::temp_dir());
    clip_ = new H264Clip(encode_pattern(kW, kH, 90, 30, flash));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete clip_;
  }
  static std::string path(const char* name) { return *dir_ + "/" + name; }
  static std::string* dir_;
  static H264Clip* clip_;
};
std::string* RecordingRead::dir_ = nullptr;
H264Clip* RecordingRead::clip_ = nullptr;

TEST_F(RecordingRead, LibavformatSeesFourNamedTracksWithOnlyVideoAndMixByDefault) {
  const std::string file = path("whole.mp4");
  ASSERT_TRUE(write_test_recording(file, *clip_, kW, kH, tones));
  AVFormatContext* raw = nullptr;
  ASSERT_EQ(avformat_open_input(&raw, file.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(raw, nullptr), 0);
  ASSERT_EQ(raw->nb_streams, 4u);
  const char* names[] = {"Video", "Mix", "Game", "Voices"};
  // The order of the streams is part of what is checked: video first, then the three sound tracks.
  for (unsigned i = 0; i < 4; ++i) {
    const AVStream* st = raw->streams[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(st->codecpar->codec_id, i == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC);
    // libavformat hands out the name in an MP4 track's handler box under this key.
    const AVDictionaryEntry* e = av_dict_get(st->metadata, "handler_name", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, names[i]);
    // Streams 0 and 1 carry the default flag. Game and Voices must not, so a player that follows
    // the flags plays Mix alone and not the same sound twice.
    EXPECT_EQ((st->disposition & AV_DISPOSITION_DEFAULT) != 0, i < 2);
    if (i == 0) {
      EXPECT_EQ(st->codecpar->width, kW);
      EXPECT_EQ(st->codecpar->height, kH);
    } else {
      EXPECT_EQ(st->codecpar->sample_rate, 48000);
      EXPECT_EQ(st->codecpar->ch_layout.nb_channels, 2);
    }
  }
  avformat_close_input(&raw);

  const auto read = read_recording_info(file);
  ASSERT_TRUE(read.ok()) << read.error().message;
  const auto& info = read.value();
  EXPECT_TRUE(info.complete);
  ASSERT_EQ(info.streams.size(), 4u);
  EXPECT_EQ(info.streams[0].samples, 90u);
  // Compared with the encoder's own flags, so the test does not depend on how often the encoder
  // places a keyframe.
  EXPECT_EQ(info.streams[0].keyframes,
            static_cast<std::uint64_t>(std::count(clip_->keyframes.begin(), clip_->keyframes.end(), true)));
  EXPECT_DOUBLE_EQ(info.streams[0].end_ms, 3000.0);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(info.streams[i].keyframes, 0u);
    EXPECT_DOUBLE_EQ(*info.streams[i].first_ms, 0.0);
    // Three seconds of sound, the drained tail rounded up to a whole frame.
    EXPECT_NEAR(info.streams[i].end_ms, 3000.0, 1024 * 1000.0 / 48000.0 + 0.01);
  }
  // 22 ms is one AAC frame, rounded up: the longest track may set the duration.
  EXPECT_NEAR(info.duration_ms, 3000.0, 22.0);
}

TEST_F(RecordingRead, AnOpenPartIsIncompleteAndStillReadsItsFragments) {
  const std::string file = path("open.mp4");
  // The last argument leaves the file as it stands while a recording is still running.
  ASSERT_TRUE(write_test_recording(file, *clip_, kW, kH, tones, false));
  const auto read = read_recording_info(file);
  ASSERT_TRUE(read.ok());
  const auto& info = read.value();
  EXPECT_FALSE(info.complete);
  // Two whole fragments of one second each; the last second was never written.
  EXPECT_EQ(info.streams.at(0).samples, 60u);
}

TEST_F(RecordingRead, SummaryLineHasTheKeysInOrder) {
  RecordingInfo info;
  info.complete = true;
  info.duration_ms = 3000.0;
  // Filled in by hand, so the text is checked without a file. The long fractions show that times
  // are written with their full digits.
  StreamInfo video{0, "video", std::string("Video"), true, 2, 1, 0.0, 33.333333333333336, 66.66666666666667};
  // A track without samples: the missing name drops its key, while the missing first and last
  // times stay as null.
  StreamInfo empty{1, "audio", std::nullopt, false, 0, 0, std::nullopt, std::nullopt, 0.0};
  info.streams = {video, empty};
  EXPECT_EQ(
      recinfo_line(info),
      R"({"complete":true,"duration_ms":3000.0,"streams":[{"index":0,"kind":"video","name":"Video","default":true,)"
      R"("samples":2,"keyframes":1,"first_ms":0.0,"last_ms":33.333333333333336,"end_ms":66.66666666666667},)"
      R"({"index":1,"kind":"audio","default":false,"samples":0,"keyframes":0,"first_ms":null,"last_ms":null,)"
      R"("end_ms":0.0}]})");
  // Until marks is set the line has no such key. A track without clicks keeps an empty list, so
  // the position in clicks_ms still tells the track.
  info.marks = MarksInfo{{1000.0}, {{}, {1000.5}}, 90};
  info.streams.clear();
  EXPECT_EQ(recinfo_line(info), R"({"complete":true,"duration_ms":3000.0,"streams":[],"marks":{"flashes_ms":[1000.0],)"
                                R"("clicks_ms":[[],[1000.5]],"frames":90}})");
}

TEST_F(RecordingRead, MarksFindTheFlashesAndClicks) {
  const std::string file = path("marks.mp4");
  ASSERT_TRUE(write_test_recording(file, *clip_, kW, kH, clicks));
  const auto read = run_recinfo(file);
  ASSERT_TRUE(read.ok()) << read.error().message;
  const auto& marks = *read.value().marks;
  EXPECT_EQ(marks.frames, 90u);
  EXPECT_EQ(marks.flashes_ms, (std::vector<double>{1000.0, 2000.0}));
  // One list for each sound track; the video stream has none.
  ASSERT_EQ(marks.clicks_ms.size(), 3u);
  for (const auto& track : marks.clicks_ms) {
    ASSERT_EQ(track.size(), 2u);
    // AAC smears a click's onset by a few samples, never by a video frame.
    EXPECT_NEAR(track[0], 1000.0, 2.0);
    EXPECT_NEAR(track[1], 2000.0, 2.0);
  }
}

TEST_F(RecordingRead, UnreadableFilesAreErrors) {
  const std::string junk = path("junk.mp4");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // file is read.
  std::ofstream(junk) << "not a media file at all";
  for (const std::string& file : {junk, path("missing.mp4")}) {
    const auto read = read_recording_info(file);
    ASSERT_FALSE(read.ok());
    // Zero from rfind with start 0 means the message begins with this prefix. The rest is left
    // open, since the two files fail for different reasons.
    EXPECT_EQ(read.error().message.rfind("open: ", 0), 0u) << read.error().message;
  }
}

}  // namespace
}  // namespace tovrin::stream
