/*
 * Times the video path in pieces and as a whole: conversion to I420 alone and beside libyuv, a
 * scale to 720p followed by the read-back, and encoding through open_video_encoder. The synthetic
 * pictures are made before each timed loop, so drawing them is not in the figures. The two steady
 * encoder runs share encode_loop, which feeds a small ring of pictures with rising timestamps and
 * hands its per-frame times to report_latency. Scaler, read-back state and encoder outlive the
 * loop, except where opening the encoder is itself what is measured.
 */
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/capture/synthetic.h"
#include "stream/media/capture/scaler.h"
#include "stream/media/encode/video_encoder.h"
#include "stream/media/encode/x264_encoder.h"

namespace tovrin::bench {
namespace {

using stream_media::CapturedFrame;

// Sorts the caller's samples in place. With 200 samples p50 is index 100 and p99 index 198; with a
// single one both are index 0. Without samples no counter is set.
void report_latency(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) {
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  // kIsRate divides the sample count by the benchmark's measured time, so fps covers the whole
  // loop body and not just the sampled calls.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(ms.size()), benchmark::Counter::kIsRate);
}

void BM_ReadBackI420(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const CapturedFrame frame{synthetic_picture(w, h, 0), 0, w, h};
  stream_media::ReadBack rb;
  for (auto _ : state) {
    auto out = stream_media::read_back_frame(rb, frame, w, h, w, h);
    benchmark::DoNotOptimize(out.value().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadBackI420)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// The yardstick for the read-back's conversion: libyuv's own BGRA to I420 (another matrix, the
// same work).
void BM_LibyuvArgbToI420(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  const auto picture = synthetic_picture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 0);
  // I420 holds a full-size Y plane, then U and V at a quarter each: for 1920x1080 that is
  // 2,073,600 + 518,400 + 518,400 = 3,110,400 bytes. The halved strides rely on an even width and
  // height.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* u = out.data() + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w) * h / 4;
  for (auto _ : state) {
    libyuv::ARGBToI420(picture->pixels.data(), static_cast<int>(picture->stride), out.data(), w, u, w / 2, v, w / 2, w,
                       h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibyuvArgbToI420)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// Both conversions in alternating rounds on the same picture, so a busy machine slows both
// alike: the medians and their ratio (ours over libyuv's) come from one run.
void BM_I420AgainstLibyuv(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto picture = synthetic_picture(w, h, 0);
  std::vector<std::uint8_t> ours(std::size_t{w} * h * 3 / 2);
  std::vector<std::uint8_t> theirs(ours.size());
  std::uint8_t* u = theirs.data() + std::size_t{w} * h;
  std::uint8_t* v = u + std::size_t{w} * h / 4;
  const int iw = static_cast<int>(w);
  std::vector<double> ours_ms;
  std::vector<double> theirs_ms;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    stream_media::bgra_to_i420_bt709(picture->pixels.data(), picture->stride, w, h, ours.data());
    benchmark::DoNotOptimize(ours.data());
    // One clock reading ends our interval and starts libyuv's, so nothing falls between the two.
    const auto t1 = Clock::now();
    libyuv::ARGBToI420(picture->pixels.data(), static_cast<int>(picture->stride), theirs.data(), iw, u, iw / 2, v,
                       iw / 2, iw, static_cast<int>(h));
    benchmark::DoNotOptimize(theirs.data());
    const auto t2 = Clock::now();
    ours_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const auto median = [](std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  // median() reads an element of its list, so it must not be called on an empty one.
  if (!ours_ms.empty()) {
    const double a = median(ours_ms);
    const double b = median(theirs_ms);
    state.counters["ours_ms"] = a;
    state.counters["libyuv_ms"] = b;
    // 1.2 ms against 0.8 ms gives 1.5; above 1 ours is the slower. A zero median for libyuv gives
    // 0 instead of a division by zero.
    state.counters["ratio_to_libyuv"] = b > 0 ? a / b : 0;
  }
}
BENCHMARK(BM_I420AgainstLibyuv)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

void BM_ScaleThenReadBack1080To720(benchmark::State& state) {
  const CapturedFrame frame{synthetic_picture(1920, 1080, 0), 0, 1920, 1080};
  // Created once outside the loop, so the time holds the scaling and the read-back but not the
  // scaler's setup.
  auto scaler = std::move(stream_media::GpuScaler::create(1920, 1080, 1280, 720).value());
  stream_media::ReadBack rb;
  for (auto _ : state) {
    auto scaled = scaler->scale(frame);
    auto out = stream_media::read_back_frame(rb, scaled.value(), 1280, 720, 1280, 720);
    benchmark::DoNotOptimize(out.value().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScaleThenReadBack1080To720)->Unit(benchmark::kMillisecond);

void encode_loop(benchmark::State& state, stream_media::VideoEncoder& enc, std::uint32_t w, std::uint32_t h) {
  // A loop of pictures prepared up front, so only the encode (with its read-back) is timed.
  std::vector<CapturedFrame> frames;
  for (int i = 0; i < 16; ++i) {
    frames.push_back({synthetic_picture(w, h, i), 0, w, h});
  }
  std::vector<double> ms;
  std::int64_t t = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto& f = frames[static_cast<std::size_t>(t % 16)];
    // Pictures repeat every 16 frames but the time keeps rising, by 333,333 units of 100 ns or
    // about 33.3 ms: t = 17 reuses picture 1 with time 5,666,661.
    f.time_100ns = t * 333'333;
    const auto start = std::chrono::steady_clock::now();
    auto out = enc.encode(f);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A call that fails or yields no output still counts in ms and t, but adds no bytes.
    if (out.ok() && out.value()) {
      bytes += out.value()->bytes.size();
    }
    ++t;
  }
  report_latency(state, ms);
  // Turns bytes into kilobits per call: 40,000 bytes over 16 calls is 320 / 16 = 20. The floor of
  // 1 avoids dividing by zero when the loop never ran.
  state.counters["kbit_per_frame"] =
      static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(std::max<std::int64_t>(t, 1));
}

void BM_OpenH264(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto enc = stream_media::open_video_encoder(
      {}, std::nullopt, {w, h, 30, 6'000'000, stream_media::VideoCodec::H264, stream_media::StreamEncoder::Auto});
  encode_loop(state, *enc.value(), w, h);
}
BENCHMARK(BM_OpenH264)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

// What a stream start waits for: opening the encoder and its first picture.
void BM_OpenH264OpenAndFirstFrame(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const CapturedFrame frame{synthetic_picture(w, h, 0), 0, w, h};
  for (auto _ : state) {
    // The encoder is opened and destroyed within each pass, so closing it is in the time as well.
    auto enc = stream_media::open_video_encoder(
        {}, std::nullopt, {w, h, 30, 6'000'000, stream_media::VideoCodec::H264, stream_media::StreamEncoder::Auto});
    auto out = enc.value()->encode(frame);
    benchmark::DoNotOptimize(out.ok());
  }
}
BENCHMARK(BM_OpenH264OpenAndFirstFrame)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_X264(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto fps = static_cast<std::uint32_t>(state.range(2));
  auto enc = stream_media::open_video_encoder(
      {}, std::nullopt, {w, h, fps, 8'000'000, stream_media::VideoCodec::H264, stream_media::StreamEncoder::X264},
      std::string(TOVRIN_X264_PATH));
  // When the encoder cannot be opened the run is reported as skipped with the reason, before
  // anything reads enc.value().
  if (!enc.ok()) {
    state.SkipWithError(enc.error().message.c_str());
    return;
  }
  state.SetLabel(enc.value()->describe());
  // The processors it may use decide its threads: run under `taskset -c 0,1` to see two.
  state.counters["threads"] = stream_media::x264_preset(fps).threads;
  encode_loop(state, *enc.value(), w, h);
}
// Wall time is used because the encoder can have threads of its own, whose work the processor time
// of the benchmark's thread would miss.
BENCHMARK(BM_X264)->Args({1920, 1080, 30})->Args({1280, 720, 60})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovrin::bench
