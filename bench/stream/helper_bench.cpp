#include <benchmark/benchmark.h>

#include <cstdint>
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

}  // namespace
