// A writing process killed at random moments leaves a file that reads up to its last whole
// fragment and that recinfo calls incomplete.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "stream/src/live/record/info.h"
#include "stream/src/live/record/tests/boxes.h"
#include "stream/src/live/record/tests/test_media.h"
#include "stream/tests/run_process.h"

namespace tovrin::stream {
namespace {

using namespace testing;

float tone_of(int track, std::size_t frame) {
  return static_cast<float>(0.25 *
                            std::sin(2.0 * M_PI * (300.0 + 200.0 * track) * static_cast<double>(frame) / 48000.0));
}

// Video samples in the whole fragments of a file (a moof followed by its complete mdat), and
// whether the file was closed (its index ends it) before the kill.
std::uint64_t whole_fragment_video_samples(const std::string& path, bool& closed) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto top = children(file, 0, file.size());
  closed = !top.empty() && top.back().type == "mfra" && top.back().at + top.back().size == file.size();
  std::uint64_t samples = 0;
  for (std::size_t i = 0; i + 1 < top.size(); ++i) {
    if (top[i].type != "moof" || top[i + 1].type != "mdat") {
      continue;
    }
    for (const Box& traf : of_type(children(file, top[i]), "traf")) {
      const auto inside = children(file, traf);
      if (be32(file, of_type(inside, "tfhd").at(0).at + 12) == 1) {
        samples += be32(file, of_type(inside, "trun").at(0).at + 12);
      }
    }
  }
  return samples;
}

pid_t start_writer(const std::string& path, const H264Clip& clip) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = write_test_recording(path, clip, 128, 72, tone_of);
    _exit(ok ? 0 : 3);
  }
  return pid;
}

nlohmann::json recinfo(const std::string& path, int& code) {
  const char* helper = std::getenv("TOVRIN_STREAM_BIN");
  EXPECT_NE(helper, nullptr);
  auto outcome = run_child(helper, {"recinfo", path});
  code = outcome.code;
  return nlohmann::json::parse(outcome.out, nullptr, false);
}

TEST(RecordingCrash, KilledWritersLeaveFilesReadableToTheLastWholeFragment) {
  const std::string dir = temp_dir();
  const H264Clip clip = encode_pattern(128, 72, 150, 30);

  // A run to its end gives the time span to aim the kills at, and the closed reference file.
  const std::string whole = dir + "/whole.mp4";
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t full = start_writer(whole, clip);
  int status = 0;
  ASSERT_EQ(waitpid(full, &status, 0), full);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  int code = -1;
  auto line = recinfo(whole, code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(line["complete"], true);

  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::int64_t> moment(0, span_us.count());
  int killed = 0;
  for (int run = 0; run < 12; ++run) {
    const std::string path = dir + "/killed-" + std::to_string(run) + ".mp4";
    const pid_t pid = start_writer(path, clip);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFSIGNALED(status)) {
      continue;  // it finished before the kill; that file is whole
    }
    SCOPED_TRACE(path);
    bool closed = false;
    const std::uint64_t expected = whole_fragment_video_samples(path, closed);
    killed += closed ? 0 : 1;
    const auto read = read_recording_info(path);
    if (!read.ok()) {
      EXPECT_EQ(expected, 0u);  // killed before the init segment was whole
      continue;
    }
    const auto& info = read.value();
    EXPECT_EQ(info.complete, closed);
    if (!info.streams.empty()) {
      EXPECT_GE(info.streams[0].samples, expected);
    }
    line = recinfo(path, code);
    EXPECT_EQ(code, closed ? 0 : 1);
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line["complete"], closed);
  }
  EXPECT_GT(killed, 3);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovrin::stream
