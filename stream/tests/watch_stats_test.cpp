/*
 * Feeds hand-built WebRTC statistics records and fixed time points to the watch statistics and
 * sync mark code, then checks the figures returned and the text logged. Statistics pass through
 * read_net_stats, which reduces records to one reading, and net_stats_delta, which turns two
 * readings into figures for an interval; WatchStats::tick is tested over successive calls, so the
 * order of its calls matters. The sync mark tests likewise carry pending marks from one step to
 * the next. Log captures the output in memory, and each take() starts a fresh stretch of it.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "stream/src/watch/sync_marks.h"
#include "stream/src/watch/watch_stats.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Log {
  Log() {
    log = std::make_shared<spdlog::logger>("stats-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    // Only the message itself is written, without time or level, so tests can compare whole lines
    // exactly.
    log->set_pattern("%v");
  }
  // Returns what was logged since the last call and empties the buffer, so a later check can't
  // match an older line.
  std::string take() {
    std::string s = lines.str();
    lines.str("");
    return s;
  }
  // The sink keeps a reference to this stream, so it is declared before the logger and outlives
  // that member.
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> log;
};

// A video receiver's records; the route records are left out when `route` is false.
StatsRecords video(json inbound, bool route = true,
                   json local = {{"candidateType", "relay"}, {"relayProtocol", "tls"}}) {
  inbound["type"] = "inbound-rtp";
  inbound["id"] = "IT1";
  inbound["transportId"] = "T1";
  StatsRecords r{inbound};
  if (route) {
    local["type"] = "local-candidate";
    local["id"] = "L1";
    r.push_back({{"type", "transport"}, {"id", "T1"}, {"selectedCandidatePairId", "CP1"}});
    // A decoy placed ahead of the selected pair: code that took the first pair would report a
    // round trip of 9 s instead of 0.0421 s.
    r.push_back({{"type", "candidate-pair"}, {"id", "CP0"}, {"currentRoundTripTime", 9.0}, {"localCandidateId", "L0"}});
    r.push_back(
        {{"type", "candidate-pair"}, {"id", "CP1"}, {"currentRoundTripTime", 0.0421}, {"localCandidateId", "L1"}});
    r.push_back(local);
  }
  return r;
}

TEST(WatchStats, NetFiguresFromSyntheticRecords) {
  const auto first = read_net_stats(video({{"packetsReceived", 1000},
                                           {"packetsLost", -3},
                                           {"jitter", 0.0042},
                                           {"nackCount", 4},
                                           {"pliCount", 1},
                                           {"jitterBufferDelay", 3.0},
                                           {"jitterBufferEmittedCount", 300}}),
                                    5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->route, "relay");
  EXPECT_EQ(first->relay, "tls");
  EXPECT_EQ(first->network, std::nullopt);
  ASSERT_TRUE(first->rtt);
  EXPECT_DOUBLE_EQ(*first->rtt, 0.0421);  // the selected pair, not the first one
  const NetFigures absolute = net_stats_delta(std::nullopt, *first);
  EXPECT_EQ(absolute.packets, 1000u);
  EXPECT_EQ(absolute.lost, 0u);  // negative counts are taken as 0
  EXPECT_EQ(absolute.nacks, 4u);
  ASSERT_TRUE(absolute.buffer_ms);
  // A total delay of 3.0 s over 300 emitted gives a mean of 10 ms.
  EXPECT_FLOAT_EQ(*absolute.buffer_ms, 10.0f);
  EXPECT_FLOAT_EQ(absolute.jitter_ms, 4.2f);

  const auto second = read_net_stats(video({{"packetsReceived", 1600},
                                            {"packetsLost", 2},
                                            {"jitter", 0.001},
                                            {"nackCount", 3},
                                            {"pliCount", 2},
                                            {"jitterBufferDelay", 9.0},
                                            {"jitterBufferEmittedCount", 600}}),
                                     5);
  const NetFigures d = net_stats_delta(first, *second);
  EXPECT_EQ(d.packets, 600u);
  // The earlier -3 was already taken as 0, so the interval shows 2 - 0 = 2 lost, not 5.
  EXPECT_EQ(d.lost, 2u);
  EXPECT_EQ(d.nacks, 0u);  // went backwards: 0, never negative
  EXPECT_EQ(d.plis, 1u);
  // Both totals are differenced before dividing: (9.0 - 3.0) s over (600 - 300) emitted is 20 ms,
  // whereas the lifetime mean would be 15 ms.
  EXPECT_FLOAT_EQ(*d.buffer_ms, 20.0f);
  EXPECT_EQ(d.after_gap, 0u);

  // The counters restart (a new subscription): the absolute branch once.
  const auto reset = read_net_stats(video({{"packetsReceived", 50}, {"jitterBufferEmittedCount", 0}}), 0);
  const NetFigures again = net_stats_delta(second, *reset);
  EXPECT_EQ(again.packets, 50u);
  // With nothing emitted there is no mean to compute, so the figure is absent rather than 0.
  EXPECT_EQ(again.buffer_ms, std::nullopt);

  // Without transport and candidate records the route figures stay empty, but the packet counters
  // are still read.
  const auto bare = read_net_stats(video({{"packetsReceived", 10}}, false), 0);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rtt, std::nullopt);
  EXPECT_EQ(bare->route, std::nullopt);
  EXPECT_EQ(bare->relay, std::nullopt);
  EXPECT_EQ(bare->packets, 10u);
  const auto zero_rtt =
      read_net_stats(video({{"packetsReceived", 10}}, true, {{"candidateType", "host"}, {"networkType", "wifi"}}), 0);
  EXPECT_EQ(zero_rtt->route, "host");
  EXPECT_EQ(zero_rtt->network, "wifi");
  // Records with no inbound stream give no reading at all, which differs from a reading full of
  // zeros.
  EXPECT_EQ(read_net_stats({json{{"type", "outbound-rtp"}}}, 0), std::nullopt);
}

TEST(WatchStats, TicksLogJitterAndNetAndCountGapsPerInterval) {
  Log log;
  WatchStats stats(log.log);
  EXPECT_EQ(stats.tick(std::nullopt, std::nullopt, 0, false, false), std::nullopt);  // nothing subscribed yet
  EXPECT_EQ(log.take(), "");

  const json base{{"packetsReceived", 100}, {"jitterBufferDelay", 2.0}, {"jitterBufferEmittedCount", 100}};
  // The first reading has no predecessor, so the net line shows absolute counts, including all 7
  // gaps, and no jitter buffer line appears yet.
  auto f = stats.tick(std::nullopt, video(base), 7, false, true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->after_gap, 7u);
  EXPECT_EQ(log.take(),
            "watch: net packets=100 lost=0 nacks=0 plis=0 jitter_ms=0 rtt_ms=42 route=relay relay=tls after_gap=7\n");

  // Against the previous tick this is 10 s of delay over 500 emitted, hence mean_ms=20 below.
  const json later{{"packetsReceived", 400}, {"jitterBufferDelay", 12.0}, {"jitterBufferEmittedCount", 600}};
  f = stats.tick(std::nullopt, video(later), 7, false, true);
  EXPECT_EQ(f->after_gap, 0u);  // unchanged over the interval
  const std::string lines = log.take();
  // Statistics without a target or minimum delay leave them out of the line.
  EXPECT_NE(lines.find("watch: jitter buffer kind=video mean_ms=20 emitted=500 concealed_pct=0"), std::string::npos);

  // An unchanged emitted count logs no jitter line but still replaces the previous reading.
  stats.tick(std::nullopt, video(later), 9, false, true);
  EXPECT_EQ(log.take().find("jitter buffer"), std::string::npos);

  const json audio1{{"type", "inbound-rtp"},
                    {"jitterBufferDelay", 1.0},
                    {"jitterBufferTargetDelay", 0.5},
                    {"jitterBufferMinimumDelay", 0.2},
                    {"jitterBufferEmittedCount", 4800},
                    {"totalSamplesReceived", 4800},
                    {"concealedSamples", 0}};
  // Differences from audio1: 2.0 s over 9600 emitted is about 0.208 ms, logged as 0.2; the target
  // is 0.96 s over 9600, or 0.1 ms. Concealment is divided by received samples instead: 480 of
  // 4800 is 10 percent.
  const json audio2{
      {"type", "inbound-rtp"},           {"jitterBufferDelay", 3.0},          {"jitterBufferTargetDelay", 1.46},
      {"jitterBufferMinimumDelay", 0.2}, {"jitterBufferEmittedCount", 14400}, {"totalSamplesReceived", 9600},
      {"concealedSamples", 480}};
  stats.tick(StatsRecords{audio1}, std::nullopt, 9, true, false);
  stats.tick(StatsRecords{audio2}, std::nullopt, 9, true, false);
  EXPECT_NE(log.take().find("kind=audio mean_ms=0.2 target_ms=0.1 minimum_ms=0 emitted=9600 concealed_pct=10"),
            std::string::npos);
}

TEST(SyncMarks, Pairing) {
  Log log;
  const SyncMarks::Clock::time_point t0{};
  SyncMarks marks(log.log);
  EXPECT_EQ(marks.video_flash(t0), std::nullopt);
  // The ring's 45 ms is added to the measured offset only for at_ring_exit_ms (180 + 45 = 225);
  // the returned pair keeps 180.
  auto pair = marks.audio_click(t0 + 180ms, 45);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->audio_after_video_ms, 180);
  EXPECT_EQ(log.take(), "watch: sync mark mark=1 audio_after_video_ms=180 ring_ms=45 at_ring_exit_ms=225\n");

  EXPECT_EQ(marks.audio_click(t0 + 10s, 20), std::nullopt);
  pair = marks.video_flash(t0 + 10s + 30ms);
  ASSERT_TRUE(pair);
  // The offset is audio time minus video time, so a click that comes before its flash gives a
  // negative value.
  EXPECT_EQ(pair->audio_after_video_ms, -30);

  // A click 1.5 s after a flash stays pending and pairs with the next flash.
  marks.video_flash(t0 + 20s);
  EXPECT_EQ(marks.audio_click(t0 + 21500ms, 0), std::nullopt);
  pair = marks.video_flash(t0 + 22s);
  ASSERT_TRUE(pair);
  // The click at 21.5 s is measured against the flash at 22 s; the flash at 20 s was too far away
  // to pair.
  EXPECT_EQ(pair->audio_after_video_ms, -500);

  // Two flashes: only the second stays pending. Exactly a second still pairs.
  marks.video_flash(t0 + 30s);
  marks.video_flash(t0 + 30400ms);
  pair = marks.audio_click(t0 + 31400ms, 0);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->audio_after_video_ms, 1000);
  // Marks are numbered by completed pairs, not by flashes or clicks, and this is the fourth pair.
  // The trailing space keeps the search from matching a longer number such as 40.
  EXPECT_NE(log.take().find("mark=4 "), std::string::npos);
}

TEST(SyncMarks, FlashDetectorNeedsADarkPictureBetweenFlashes) {
  FlashDetector d;
  // The first bright picture counts without a dark one before it. After that, 120 is not dark
  // enough to allow another flash, so 170 is ignored; 80 is, so 160 counts.
  const std::pair<int, bool> steps[] = {{200, true}, {220, false}, {120, false}, {170, false},
                                        {80, false}, {160, true},  {159, false}};
  for (const auto& [brightness, flash] : steps) {
    // Brightness is held as an int so that a failure prints a number; a std::uint8_t would be
    // streamed as a character.
    EXPECT_EQ(d.bright(static_cast<std::uint8_t>(brightness)), flash) << brightness;
  }
}

}  // namespace
}  // namespace tovrin::stream
