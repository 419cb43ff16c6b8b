// recinfo --marks on files whose decoders give sound that is not float or pictures without an
// 8-bit luma plane. The clips are made by the ffmpeg program at run time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "stream/src/live/record/info.h"
#include "stream/src/live/record/tests/test_media.h"

namespace tovrin::stream {
namespace {

// Each test gets a fresh directory and loses it with its clips at the end. make() needs an ffmpeg
// program that the shell can find.
class RecinfoFormats : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One second; the click (or the white half of the picture) starts at 500 ms after silence.
  std::string make(const std::string& name, const std::string& output_args, bool video) {
    const std::string file = dir_ + "/" + name;
    // The picture is five black frames and five white ones at 10 frames a second, so the sixth
    // frame, at 500 ms, is the first white one. In the sound, the backslash keeps the commas
    // inside between() from ending the filter, and the single quotes keep the shell from eating
    // the backslash.
    const std::string input =
        video ? "-f lavfi -i color=c=black:s=64x48:r=10:d=0.5 -f lavfi -i color=c=white:s=64x48:r=10:d=0.5 "
                "-filter_complex '[0][1]concat=n=2:v=1:a=0'"
              : "-f lavfi -i 'aevalsrc=0.8*between(t\\,0.5\\,0.505):s=48000:d=1'";
    const std::string command = "ffmpeg -nostdin -v error -y " + input + " " + output_args + " '" + file + "'";
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller still gets the path and its read fails too.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
  }

  std::string dir_;
};

TEST_F(RecinfoFormats, SoundOfAnySampleFormatIsReadAsFloat) {
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"s16.wav", "-ac 2 -c:a pcm_s16le"},  {"u8-mono.wav", "-ac 1 -c:a pcm_u8"},
      {"f64.wav", "-ac 2 -c:a pcm_f64le"},  {"f32.wav", "-ac 2 -c:a pcm_f32le"},
      {"alac-mono.m4a", "-ac 1 -c:a alac"}, {"alac-s32p.m4a", "-ac 2 -c:a alac -sample_fmt s32p"},
      {"s32.wav", "-ac 2 -c:a pcm_s32le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = run_recinfo(make(c.name, c.args, false));
    ASSERT_TRUE(read.ok()) << read.error().message;
    const auto& marks = *read.value().marks;
    // One list for the clip's single sound track, and one click in it.
    ASSERT_EQ(marks.clicks_ms.size(), 1u);
    ASSERT_EQ(marks.clicks_ms[0].size(), 1u);
    // PCM and ALAC keep the onset where it was, so the tolerance is under five samples at 48 kHz
    // (0.1 ms is 4.8).
    EXPECT_NEAR(marks.clicks_ms[0][0], 500.0, 0.1);
  }
}

TEST_F(RecinfoFormats, LumaIsTakenOnlyFromAnEightBitPlane) {
  for (const char* format : {"gray", "yuv420p", "nv12"}) {
    SCOPED_TRACE(format);
    const auto read =
        run_recinfo(make(std::string(format) + ".nut", std::string("-c:v rawvideo -pix_fmt ") + format, true));
    ASSERT_TRUE(read.ok()) << read.error().message;
    const auto& marks = *read.value().marks;
    EXPECT_EQ(marks.frames, 10u);
    // Frame 5 at 100 ms a frame gives exactly 500, so no tolerance is needed.
    EXPECT_EQ(marks.flashes_ms, (std::vector<double>{500.0}));
  }
  // One-bit pixels, ten-bit luma, RGB, luma interleaved with chroma, and palette indices: none has
  // a plane with one luma byte per pixel.
  for (const char* format : {"monob", "monow", "yuv420p10le", "rgb24", "yuyv422", "pal8"}) {
    SCOPED_TRACE(format);
    const auto read =
        run_recinfo(make(std::string(format) + ".nut", std::string("-c:v rawvideo -pix_fmt ") + format, true));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, std::string("decoder for stream 0: no 8-bit luma plane in pixel format ") + format);
  }
}

}  // namespace
}  // namespace tovrin::stream
