// The viewer's decode of a 1080p60 stream, per unit: libavcodec (the main decoder) and OpenH264
// (the fallback). Reports the median and the 99th percentile against the 16.7 ms frame time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "stream/media/decode/mf_decoder.h"
#include "stream/media/decode/openh264_decoder.h"
#include "stream/media/encode/access_units.h"
#include "stream/media/tests/test_clips.h"

namespace {

using tovrin::stream_media::Bytes;

// Two seconds of moving 1080p60 test pattern, one access unit per frame.
const std::vector<Bytes>& clip() {
  // Built on the first call and then shared by both benchmarks, so making and splitting the clip
  // never falls inside a timed step.
  static const std::vector<Bytes> units = [] {
    const Bytes file = tovrin::stream_media::testing::make_clip(
        "-f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 120 -pix_fmt yuv420p -c:v libx264 -preset veryfast "
        "-tune zerolatency -bf 0 -g 120 -x264-params aud=1 -f h264",
        "bench.h264");
    std::vector<Bytes> out;
    std::size_t begin = std::string::npos;
    for (const auto& nal : tovrin::stream_media::find_nal_units(file)) {
      // The low five bits of an H.264 NAL header are its type, and 9 is the access unit delimiter.
      // The aud=1 setting has x264 put one before every frame, so cutting only there keeps all of
      // a frame's NAL units together.
      if ((file[nal.offset] & 0x1f) != 9) {
        continue;
      }
      std::size_t start = nal.offset;
      while (start > 0 && file[start - 1] == 0) {
        --start;
      }
      if (begin != std::string::npos) {
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(begin),
                         file.begin() + static_cast<std::ptrdiff_t>(start));
      }
      begin = start;
    }
    // No delimiter follows the last frame, so it runs to the end of the file. An empty file leaves
    // the list empty, which run() turns into a skip.
    if (begin != std::string::npos) {
      out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(begin), file.end());
    }
    return out;
  }();
  return units;
}

// Sorts the caller's samples in place, so their frame order is lost.
void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) {
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  // With 120 samples the index is 120 * 99 / 100 = 118, the second slowest frame.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <typename Decode>
void run(benchmark::State& state, Decode decode) {
  const auto& units = clip();
  if (units.empty()) {
    state.SkipWithError("no clip (ffmpeg missing?)");
    return;
  }
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    // The unit index wraps at the clip's end, back to its opening key frame, while i itself keeps
    // growing.
    if (!decode(units[i % units.size()], i)) {
      state.SkipWithError("decode failed");
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    // Only the decode call counts: storing the sample happens after the clock is read.
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
    ++i;
  }
  report(state, ms);
}

void BM_LibavcodecDecode1080p(benchmark::State& state) {
  // Opened afresh for each run, outside the timing, because run() starts again from the first
  // unit.
  auto decoder = tovrin::stream_media::open_mf_decoder(tovrin::stream_media::VideoCodec::H264, 1920, 1080);
  if (!decoder.ok()) {
    state.SkipWithError(decoder.error().message.c_str());
    return;
  }
  run(state, [&](const Bytes& unit, std::size_t i) {
    auto pictures = decoder.value()->feed(unit, static_cast<std::int64_t>(i) * 166667);
    return pictures.ok();
  });
}
BENCHMARK(BM_LibavcodecDecode1080p)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenH264Decode1080p(benchmark::State& state) {
  auto decoder = tovrin::stream_media::open_openh264_decoder();
  if (!decoder.ok()) {
    state.SkipWithError(decoder.error().message.c_str());
    return;
  }
  // This decoder takes the unit alone, so the index goes unused.
  run(state, [&](const Bytes& unit, std::size_t) { return !decoder.value()->decode(unit).error; });
}
BENCHMARK(BM_OpenH264Decode1080p)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
