#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/src/json_io.h"
#include "stream/src/live_messages.h"
#include "stream/src/thumbnails.h"

namespace {

// One 1920 x 1080 grab scaled into the box and encoded: the cost of one thumbnail worker step.
void BM_ThumbnailFromFullHdPicture(benchmark::State& state) {
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < bgrx.size(); ++i) {
    bgrx[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovrin::stream::thumbnail_from_picture(w, h, bgrx));
  }
}
BENCHMARK(BM_ThumbnailFromFullHdPicture)->Unit(benchmark::kMillisecond);

// Reading one start line strictly, as the stdin thread does for every line.
void BM_ReadStartLine(benchmark::State& state) {
  const std::string line =
      R"({"t":"start","d":{"url":"wss://media.example","token":"eyJhbGciOiJIUzI1NiJ9.payload.signature",)"
      R"("source":"w:4194311","quality":{"fps":60,"max_kbps":8000,"max_height":1080},"codec":"h264",)"
      R"("game_audio":true,"encoder":"auto"}})";
  for (auto _ : state) {
    auto value = tovrin::stream::parse_strict(line, nullptr);
    benchmark::DoNotOptimize(tovrin::stream::read_to_live(*value));
  }
}
BENCHMARK(BM_ReadStartLine);

// A line of many distinct keys in objects of 1000 keys each: the cost per byte must stay flat as
// the line grows (it grew with the square of the keys per object before).
void BM_ReadLineOfManyKeys(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  std::string line = R"({"t":"game_audio","d":{"on":true,"x":[{)";
  for (int i = 0; i < keys; ++i) {
    if (i != 0) {
      line += i % 1000 == 0 ? "},{" : ",";
    }
    line += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  line += "}]}}";
  for (auto _ : state) {
    auto value = tovrin::stream::parse_strict(line, nullptr);
    benchmark::DoNotOptimize(tovrin::stream::read_to_live(*value));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
  state.counters["line_kb"] = static_cast<double>(line.size()) / 1024.0;
}
BENCHMARK(BM_ReadLineOfManyKeys)->RangeMultiplier(8)->Range(1000, 64000)->Unit(benchmark::kMillisecond);

// One object of up to the most keys an object may have: flat cost per byte here too.
void BM_ReadOneObjectOfKeys(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  std::string line = R"({"t":"game_audio","d":{"on":true)";
  for (int i = 0; i + 1 < keys; ++i) {
    line += ",\"key" + std::to_string(i) + "\":0";
  }
  line += "}}";
  for (auto _ : state) {
    auto value = tovrin::stream::parse_strict(line, nullptr);
    benchmark::DoNotOptimize(tovrin::stream::read_to_live(*value));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReadOneObjectOfKeys)->RangeMultiplier(4)->Range(16, 1024)->Unit(benchmark::kMicrosecond);

// One object of many more keys than an object may have: refused once the cap is passed.
void BM_RefuseOneObjectOfTooManyKeys(benchmark::State& state) {
  std::string line = R"({"t":"game_audio","d":{"on":true)";
  for (int i = 0; i < 80000; ++i) {
    line += ",\"key" + std::to_string(i) + "\":0";
  }
  line += "}}";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovrin::stream::parse_strict(line, nullptr));
  }
  state.counters["line_kb"] = static_cast<double>(line.size()) / 1024.0;
}
BENCHMARK(BM_RefuseOneObjectOfTooManyKeys)->Unit(benchmark::kMicrosecond);

}  // namespace
