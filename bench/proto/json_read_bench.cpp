// Reading outside JSON text whose objects hold many distinct keys: the cost must grow with the
// text's size, not with its square.

#include "app/proto/json_reader.h"
#include "app/proto/server_msg.h"

#include <benchmark/benchmark.h>

#include <string>

namespace tovrin::app {
namespace {

/// One object of `keys` distinct keys, each with a short number.
std::string manyKeys(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) {
    if (i > 0) {
      text += ',';
    }
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  text += '}';
  return text;
}

void BM_ReadObjectOfDistinctKeys(benchmark::State& state) {
  const std::string text = manyKeys(state.range(0));
  for (auto _ : state) {
    auto value = readJsonText(text, std::size_t(state.range(0)));
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadObjectOfDistinctKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

// The library's own ordered reader, for comparison: it searches each new key linearly.
void BM_OrderedJsonParseOfDistinctKeys(benchmark::State& state) {
  const std::string text = manyKeys(state.range(0));
  for (auto _ : state) {
    auto value = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OrderedJsonParseOfDistinctKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity();

// A server frame whose payload is padded with unknown keys, up to the cap and past it.
void BM_ReadFrameWithUnknownKeys(benchmark::State& state) {
  std::string payload = manyKeys(state.range(0));
  payload.insert(1, R"("id":1,"channel_id":2,"author_id":3,"author":"a","content":"hi","created_at":4,)");
  const std::string text = R"({"t":"msg_new","d":)" + payload + "}";
  for (auto _ : state) {
    auto msg = ServerMsg::fromText(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadFrameWithUnknownKeys)->RangeMultiplier(4)->Range(1 << 8, 1 << 18)->Complexity(benchmark::oN);

}  // namespace
}  // namespace tovrin::app
