// Reading the ready frame of a mid-sized community, and reading and writing one chat message.

#include "app/proto/server_msg.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace tovrin::app {
namespace {

// Builds the frame's text from fixed loops, so that each run reads the same bytes. The lists refer
// to one another by id: online and statuses name entries of users, and voice names channels from
// the list of channels.
std::string readyFrame() {
  Json d = Json::object();
  d["proto_version"] = 5;
  d["me"] = {{"id", 1}, {"username", "user1"}};
  Json channels = Json::array();
  for (int i = 0; i < 100; ++i) {
    // Even i gives a text channel and odd i a voice one, so the odd ids 1001 to 1099 are the 50
    // voice channels that the voice list below fills.
    channels.push_back({{"id", 1000 + i},
                        {"name", "channel-" + std::to_string(i)},
                        {"kind", i % 2 ? "voice" : "text"},
                        {"position", i}});
  }
  d["channels"] = channels;
  Json users = Json::array();
  Json online = Json::array();
  Json statuses = Json::array();
  Json profiles = Json::array();
  for (int i = 0; i < 500; ++i) {
    const Json user = {{"id", i + 1}, {"username", "user" + std::to_string(i + 1)}};
    users.push_back(user);
    // Every third user is online, i = 0, 3 and so on up to 498, which makes 167 of the 500.
    if (i % 3 == 0) {
      online.push_back(user);
      statuses.push_back({{"user", i + 1}, {"status", i % 2 ? "away" : "dnd"}});
    }
    profiles.push_back({{"user", i + 1}, {"accent", "#3b82f6"}, {"status", "around"}});
  }
  d["online"] = online;
  d["admins"] = {1, 2};
  d["profiles"] = profiles;
  d["statuses"] = statuses;
  d["users"] = users;
  Json voice = Json::array();
  for (int i = 0; i < 50; ++i) {
    Json members = Json::array();
    Json states = Json::array();
    for (int k = 0; k < 4; ++k) {
      // Four members to a channel without overlap: i = 0 takes users 1 to 4 and i = 49 takes 197
      // to 200, within the 500 above.
      members.push_back(i * 4 + k + 1);
      states.push_back({{"user", i * 4 + k + 1}, {"muted", k == 0}, {"deafened", false}, {"levelled", -2}});
    }
    // Steps over the odd ids only: i = 0 gives 1001 and i = 49 gives 1099, each a channel of kind
    // voice.
    voice.push_back({{"channel_id", 1001 + 2 * (i % 50)}, {"members", members}, {"states", states}});
  }
  d["voice"] = voice;
  d["voice_backend"] = {{"kind", "livekit"}, {"url", "wss://media.example"}};
  Json frame = Json::object();
  frame["t"] = "ready";
  frame["d"] = d;
  return frame.dump();
}

const char kMsgNew[] =
    R"({"t":"msg_new","d":{"id":123456789,"channel_id":1001,"author_id":42,"author":"user42","content":"See you at the lounge tonight, bring the new map","created_at":1765800000000,"attachments":[{"id":"a1b2c3","name":"map.png","mime":"image/png","size":183422,"width":1280,"height":720}],"reactions":[{"emoji":"👍","users":[1,2,3]}],"reply":{"id":123456700,"author":"user7","excerpt":"who is in tonight?"}}})";

void BM_ReadReadyText(benchmark::State& state) {
  const std::string text = readyFrame();
  for (auto _ : state) {
    auto msg = ServerMsg::fromText(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadReadyText);

void BM_ReadReadyDecoded(benchmark::State& state) {
  // Decoded once before the loop, so the timing holds only the step from the Json value to the
  // message.
  const Json frame = Json::parse(readyFrame());
  for (auto _ : state) {
    auto msg = ServerMsg::fromJson(frame);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_ReadReadyDecoded);

void BM_ReadMsgNewText(benchmark::State& state) {
  for (auto _ : state) {
    auto msg = ServerMsg::fromText(kMsgNew);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_ReadMsgNewText);

// The bare library parse of the same text, for the ratio below.
void BM_BareParseMsgNewText(benchmark::State& state) {
  for (auto _ : state) {
    // With exceptions turned off, malformed text would give a discarded value instead of a throw.
    auto value = Json::parse(kMsgNew, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BareParseMsgNewText);

// The processor time of this thread: on a busy machine the wall clock also counts other work.
double threadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Reading the frame into its record against a bare parse of the same text, in paired rounds of
// the same run; the counter "vs_bare" is the ratio of the medians of the rounds' processor time.
void BM_ReadMsgNewVsBareParse(benchmark::State& state) {
  // Timing 64 calls at once spreads the cost and the granularity of the clock readings over them.
  constexpr int kRound = 64;
  std::vector<double> ours;
  std::vector<double> bare;
  for (auto _ : state) {
    const double t0 = threadSeconds();
    for (int i = 0; i < kRound; ++i) {
      auto msg = ServerMsg::fromText(kMsgNew);
      benchmark::DoNotOptimize(msg);
    }
    // Ends the first half and starts the second, so no time falls between the two sums.
    const double t1 = threadSeconds();
    for (int i = 0; i < kRound; ++i) {
      auto value = Json::parse(kMsgNew, nullptr, false);
      benchmark::DoNotOptimize(value);
    }
    const double t2 = threadSeconds();
    ours.push_back(t1 - t0);
    bare.push_back(t2 - t1);
  }
  // Reorders the vector only as far as the middle needs. An even count gives the upper of the two
  // middle values: of 4 rounds, the third smallest. The vector must not be empty, hence the check
  // below.
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  if (!ours.empty()) {
    const double o = median(ours);
    const double b = median(bare);
    state.counters["vs_bare"] = b > 0 ? o / b : 0;
    // Seconds for 64 calls become microseconds for one: 0.00064 s a round gives 10.
    state.counters["read_us"] = o / kRound * 1e6;
    state.counters["bare_us"] = b / kRound * 1e6;
  }
}
BENCHMARK(BM_ReadMsgNewVsBareParse);

void BM_WriteMsgNewText(benchmark::State& state) {
  const ServerMsg msg = ServerMsg::fromText(kMsgNew).value();
  for (auto _ : state) {
    auto text = msg.toText();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteMsgNewText);

}  // namespace
}  // namespace tovrin::app
