// Proves the harness's sound server: a 1 kHz tone played into the null sink comes back from its
// monitor at the level it was played at, and the virtual microphone records what mic_src plays.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <atomic>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;

struct Simple {
  pa_simple* s = nullptr;
  ~Simple() {
    if (s) {
      pa_simple_free(s);
    }
  }
};

pa_sample_spec spec() {
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_FLOAT32LE;
  ss.rate = kRate;
  ss.channels = 1;
  return ss;
}

std::vector<float> tone(double seconds, double amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));
  }
  return out;
}

double dbfs(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) {
    sum += static_cast<double>(v) * v;
  }
  return 10 * std::log10(sum / static_cast<double>(s.size()) + 1e-20);
}

// Plays `samples` into `sink` while recording from `source`; returns the loudest 100 ms window
// of the recording, which is the tone once it has arrived.
double playAndMeasure(const char* sink, const char* source, const std::vector<float>& samples) {
  const pa_sample_spec ss = spec();
  int err = 0;
  Simple rec{pa_simple_new(nullptr, "tovrin-harness", PA_STREAM_RECORD, source, "probe", &ss, nullptr, nullptr, &err)};
  EXPECT_NE(rec.s, nullptr) << pa_strerror(err);
  if (!rec.s) {
    return -200;
  }
  // A null sink may sleep a while before its first turn, and a loaded machine starts the player
  // late: record until the player has drained and half a second more, within ten seconds.
  std::atomic<bool> played{false};
  std::thread player([&] {
    int perr = 0;
    Simple play{
        pa_simple_new(nullptr, "tovrin-harness", PA_STREAM_PLAYBACK, sink, "tone", &ss, nullptr, nullptr, &perr)};
    if (play.s) {
      pa_simple_write(play.s, samples.data(), samples.size() * sizeof(float), &perr);
      pa_simple_drain(play.s, &perr);
    }
    played = true;
  });
  std::vector<float> recorded;
  std::vector<float> chunk(kRate / 10);
  bool read = true;
  int after = 0;
  for (std::size_t total = 0; total < 10u * kRate && after < 5; total += chunk.size()) {
    if (pa_simple_read(rec.s, chunk.data(), chunk.size() * sizeof(float), &err) != 0) {
      read = false;
      break;
    }
    recorded.insert(recorded.end(), chunk.begin(), chunk.end());
    if (played) {
      ++after;
    }
  }
  player.join();
  EXPECT_TRUE(read) << pa_strerror(err);
  double best = -200;
  const std::size_t window = kRate / 10;
  for (std::size_t at = 0; at + window <= recorded.size(); at += window / 2) {
    best = std::max(best, dbfs(std::vector<float>(recorded.begin() + at, recorded.begin() + at + window)));
  }
  return best;
}

}  // namespace

TEST(AudioHarness, ToneComesBackFromTheSinkMonitorAtItsLevel) {
  const auto samples = tone(1.0, 0.5);
  const double played = dbfs(samples);  // about -9 dBFS
  const double heard = playAndMeasure("test_sink", "test_sink.monitor", samples);
  EXPECT_NEAR(heard, played, 1.0);
}

TEST(AudioHarness, VirtualMicrophoneRecordsWhatIsPlayedIntoItsSource) {
  const auto samples = tone(1.0, 0.25);
  const double heard = playAndMeasure("mic_src", "virtual_mic", samples);
  EXPECT_NEAR(heard, dbfs(samples), 1.0);
}
