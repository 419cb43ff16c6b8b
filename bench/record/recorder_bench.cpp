// CPU of the recorder's work per second of 1080p30 video at 6 Mbit/s with three AAC tracks:
// video intake, the aligners, the mix, three encoders and the file writes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "stream/src/live/record/recorder.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

// Answers questions about the disk with fixed values, 100 GiB free and not FAT32, so these answers
// do not depend on the machine's volume. The recording itself still gets a real directory under
// /tmp.
class Volumes final : public VolumeQueries {
 public:
  std::optional<std::uint64_t> free_bytes(const std::string&) const override { return 100ull << 30; }
  std::optional<bool> is_fat32(const std::string&) const override { return false; }
};

// A unit of 25,000 bytes (6 Mbit/s at 30 frames per second); keyframes carry SPS and PPS.
media::SharedBytes make_unit(bool key) {
  std::vector<std::uint8_t> bytes;
  if (key) {
    bytes = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x2A, 0xAC, 0xD9, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
  }
  bytes.insert(bytes.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)});
  // The size counts the headers already written, so a keyframe and a delta unit are both exactly
  // 25,000 bytes. The filler has no zero byte and so cannot form another start code.
  bytes.resize(25000, 0x5A);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

void BM_RecordOneSecond1080p30(benchmark::State& state) {
  char pattern[] = "/tmp/tovrin-rec-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  Volumes volumes;
  PartSink sink(dir, "bench", RecordingStamp{2026, 1, 1, 0, 0, 0}, 0, std::nullopt, std::nullopt, volumes);
  auto shared = std::make_shared<RecordingShared>();
  // A made-up clock: the instants below are worked out from t0, so the loop never waits for real
  // time to pass.
  const auto t0 = RecordClock::time_point{} + 1000s;
  Recorder recorder(
      sink, aac_encoder_factory(), [] {}, shared, t0, Recorder::Inputs{true, true, true, true});
  recorder.start_key_wait(t0);
  const auto key = make_unit(true);
  const auto delta = make_unit(false);
  // 480 stereo frames, interleaved: 10 ms at 48 kHz.
  std::vector<std::int16_t> game(960);
  std::vector<float> voices(960);
  for (std::size_t i = 0; i < 480; ++i) {
    const auto v = static_cast<float>(0.2 * std::sin(static_cast<double>(i) * 0.13));
    game[2 * i] = game[2 * i + 1] = static_cast<std::int16_t>(v * 32767);
    voices[2 * i] = voices[2 * i + 1] = v / 2;
  }
  // Both counts carry on across iterations, so the recorder sees one unbroken stream.
  std::uint64_t frame = 0;
  std::int64_t sound = 0;
  for (auto _ : state) {
    // One second: 30 units, 100 pieces of each sound input, mixed 200 ms behind the clock.
    for (int f = 0; f < 30; ++f, ++frame) {
      RecordUnit unit;
      unit.unit.data = frame % 60 == 0 ? key : delta;
      unit.unit.keyframe = frame % 60 == 0;
      unit.unit.timestamp = static_cast<std::uint32_t>(frame * 3000);
      // Multiplying before dividing keeps the rounding from piling up: frame 1 falls at 33,333 µs
      // and frame 3 at exactly 100,000.
      unit.captured = t0 + std::chrono::microseconds(frame * 100000 / 3);
      unit.width = 1920;
      unit.height = 1080;
      recorder.accept_video(std::move(unit));
      const std::int64_t now = recorder.clock_position(t0 + std::chrono::microseconds(frame * 100000 / 3));
      for (; sound + 480 <= now; sound += 480) {
        // The instant is the end of the piece: the first, at sound = 0, is stamped 10 ms after t0.
        const auto instant = t0 + std::chrono::nanoseconds((sound + 480) * 1000000 / 48);
        recorder.push_game(game, instant);
        recorder.push_friends(voices, instant);
        recorder.push_mic(voices, instant);
      }
      if (recorder.mix_record_audio(now - 9600)) {
        state.SkipWithError("the recorder stopped");
        break;
      }
    }
  }
  state.counters["recorded_s"] = static_cast<double>(state.iterations());
  // The recorder finishes before its directory is removed, and both happen outside the timed loop.
  recorder.finish(RecordStop::Asked, true);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordOneSecond1080p30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin::stream
