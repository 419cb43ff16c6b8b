/*
 * Plays a 1 kHz tone through GamePlayout and the real output, while a second thread records the
 * monitor of the PulseAudio sink test_sink and returns its loudest block. The recording lasts
 * about 1.2 s and the tone about 1.5 s, so the two overlap even if the output opens slowly. It
 * needs a running sound server on which the output plays into that sink.
 */
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/simple.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <future>
#include <numbers>
#include <sstream>
#include <thread>

#include "stream/src/watch/game_sound_output.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

// Loudest 20 ms of what test_sink plays, over about `ms`.
double loudest_on_test_sink(int ms) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int error = 0;
  pa_simple* rec = pa_simple_new(nullptr, "tovrin test", PA_STREAM_RECORD, "test_sink.monitor", "check", &spec, nullptr,
                                 nullptr, &error);
  // The 0 returned here also fails the loudness check.
  if (rec == nullptr) {
    ADD_FAILURE() << pa_strerror(error);
    return 0;
  }
  // 1920 floats are 960 stereo frames, 20 ms at 48 kHz.
  std::vector<float> block(1920);
  double loudest = 0;
  for (int i = 0; i < ms / 20; ++i) {
    if (pa_simple_read(rec, block.data(), block.size() * sizeof(float), &error) < 0) {
      break;
    }
    double s = 0;
    for (float v : block) {
      s += static_cast<double>(v) * v;
    }
    loudest = std::max(loudest, std::sqrt(s / static_cast<double>(block.size())));
  }
  pa_simple_free(rec);
  return loudest;
}

// `start` carries the phase on, so frames join without a jump.
GameSoundFrame tone(std::size_t start) {
  GameSoundFrame f(960);
  for (std::size_t i = 0; i < 480; ++i) {
    const double v = 16000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(start + i) / 48000);
    f[2 * i] = f[2 * i + 1] = static_cast<std::int16_t>(v);
  }
  return f;
}

TEST(GameSoundOutput, AToneThroughThePlayoutReachesTheSink) {
  auto volume = std::make_shared<SoundVolume>(1.0f);
  auto stats = std::make_shared<SoundStats>();
  std::ostringstream lines;
  auto log =
      std::make_shared<spdlog::logger>("sound-audio-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  GameSoundOptions options;
  options.drift_off = true;
  GamePlayout playout(
      volume, stats, options, [volume, stats] { return open_output_player(volume, stats); },
      [] { return std::chrono::steady_clock::now(); }, log);
  auto heard = std::async(std::launch::async, [] { return loudest_on_test_sink(1200); });
  playout.frame(tone(0));  // opens the output, which takes a while
  // Taken after the output has opened; otherwise the loop would rush frames to catch up.
  auto due = std::chrono::steady_clock::now();
  for (std::size_t k = 1; k < 150; ++k) {
    playout.frame(tone(k * 480));
    due += 10ms;
    std::this_thread::sleep_until(due);
  }
  EXPECT_EQ(stats->output.load(), OutputState::Open) << lines.str();
  EXPECT_NE(lines.str().find("watch: game audio output open channels=2"), std::string::npos);
  // A sine of 16000 has an RMS of 16000 / 32768 / 1.414 = 0.345, so 0.2 leaves room for some loss.
  // get() waits for the recording to finish.
  EXPECT_GT(heard.get(), 0.2);
  EXPECT_GT(stats->played.load(), 0u);
  EXPECT_EQ(stats->output_errors.load(), 0u);
  playout.end(&close_output_player);
  EXPECT_EQ(stats->output.load(), OutputState::NotOpen);
}

}  // namespace
}  // namespace tovrin::stream
