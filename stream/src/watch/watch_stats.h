#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace tovrin::stream {

/// The statistics of one received track: W3C WebRTC records ("type", "id" and the standard
/// field names) in the room client's order.
using StatsRecords = std::vector<nlohmann::json>;

struct JitterReading {
  double delay = 0;
  // Absent when the statistics do not report them (the room's own buffer has no target).
  std::optional<double> target_delay;
  std::optional<double> minimum_delay;
  std::uint64_t emitted = 0;
  std::uint64_t samples = 0;
  std::uint64_t concealed = 0;
};

/// From the first inbound RTP record; none without one.
std::optional<JitterReading> jitter_reading(const StatsRecords& records);

/// Logs the jitter buffer of the interval since `previous`, then makes `current` the previous.
void report_jitter_buffer(spdlog::logger& log, const char* kind, std::optional<JitterReading>& previous,
                          const std::optional<JitterReading>& current);

struct NetReading {
  std::optional<double> rtt;  // seconds, only when above 0
  std::optional<std::string> network;
  std::uint64_t packets = 0;
  std::int64_t lost = 0;
  double jitter = 0;
  double buffer_delay = 0;
  std::uint64_t emitted = 0;
  std::optional<std::string> route;
  std::optional<std::string> relay;
  std::uint64_t after_gap = 0;
  std::uint32_t nacks = 0;
  std::uint32_t plis = 0;
};

struct NetFigures {
  std::optional<std::string> route;
  std::optional<std::string> relay;
  std::optional<std::string> network;
  std::optional<float> buffer_ms;
  std::optional<float> rtt_ms;
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  std::uint64_t after_gap = 0;
  std::uint32_t nacks = 0;
  std::uint32_t plis = 0;
  float jitter_ms = 0;
};

std::optional<NetReading> read_net_stats(const StatsRecords& records, std::uint64_t after_gap);
NetFigures net_stats_delta(const std::optional<NetReading>& previous, const NetReading& current);

/// The statistics kept across ticks and the step that runs on each.
class WatchStats {
 public:
  explicit WatchStats(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}
  /// One tick: each side is none when its track is not subscribed (a failed read skips the
  /// side without calling this for it). Net figures come from the video side.
  std::optional<NetFigures> tick(const std::optional<StatsRecords>& audio, const std::optional<StatsRecords>& video,
                                 std::uint64_t after_gap_now, bool audio_subscribed, bool video_subscribed);

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::optional<JitterReading> audio_;
  std::optional<JitterReading> video_;
  std::optional<NetReading> net_;
  std::optional<std::uint64_t> after_gap_;
};

}  // namespace tovrin::stream
