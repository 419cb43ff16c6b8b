/*
 * Turns the statistics records of received audio and video into log lines and network figures for
 * the interval since the last reading. The records carry running totals, so a tick first extracts
 * a reading, then subtracts the stored one and finally stores the new one as the next baseline.
 * WatchStats holds those baselines, separately for audio, video, network and the after-gap
 * counter; an unsubscribed track drops its own readings, so that a later track is not measured
 * against an earlier one. Missing numeric fields become zero or an empty optional.
 */
#include "stream/src/watch/watch_stats.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace tovrin::stream {

namespace {

// The pointer refers into `records`, so it lasts no longer than they do. is_object is checked
// first because value() throws on other JSON kinds.
const nlohmann::json* first_of_type(const StatsRecords& records, std::string_view type) {
  for (const auto& r : records) {
    if (r.is_object() && r.value("type", "") == type) {
      return &r;
    }
  }
  return nullptr;
}

const nlohmann::json* by_id(const StatsRecords& records, std::string_view type, const nlohmann::json& id) {
  // Absent links arrive here as JSON null. Without this check null would equal the null default of
  // a record that has no id, and an unrelated record would match.
  if (!id.is_string()) {
    return nullptr;
  }
  for (const auto& r : records) {
    if (r.is_object() && r.value("type", "") == type && r.value("id", nlohmann::json()) == id) {
      return &r;
    }
  }
  return nullptr;
}

double number(const nlohmann::json& r, const char* key) {
  const auto it = r.find(key);
  return it != r.end() && it->is_number() ? it->get<double>() : 0.0;
}

template <typename T>
T count(const nlohmann::json& r, const char* key) {
  const double v = number(r, key);
  // NaN, infinities and negatives become 0, and too large values stop at the type's maximum,
  // because casting an out-of-range double to an integer is undefined. With a 32-bit T, 5e9 gives
  // 4294967295.
  if (!std::isfinite(v) || v <= 0) {
    return 0;
  }
  return v >= static_cast<double>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max() : static_cast<T>(v);
}

std::optional<std::string> text(const nlohmann::json* r, const char* key) {
  if (r == nullptr) {
    return std::nullopt;
  }
  const auto it = r->find(key);
  if (it == r->end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<std::string> one_of(std::optional<std::string> value, std::initializer_list<const char*> known) {
  if (value && std::find(known.begin(), known.end(), *value) != known.end()) {
    return value;
  }
  return std::nullopt;
}

double round1(double v) {
  return std::round(v * 10) / 10;
}

template <typename T>
T saturating_sub(T a, T b) {
  return a > b ? a - b : 0;
}

}  // namespace

std::optional<JitterReading> jitter_reading(const StatsRecords& records) {
  const nlohmann::json* in = first_of_type(records, "inbound-rtp");
  if (in == nullptr) {
    return std::nullopt;
  }
  // Unlike number(), this keeps a missing field apart from a reported 0, so the log can leave it
  // out.
  const auto reported = [in](const char* key) -> std::optional<double> {
    const auto it = in->find(key);
    return it != in->end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
  };
  return JitterReading{number(*in, "jitterBufferDelay"),
                       reported("jitterBufferTargetDelay"),
                       reported("jitterBufferMinimumDelay"),
                       count<std::uint64_t>(*in, "jitterBufferEmittedCount"),
                       count<std::uint64_t>(*in, "totalSamplesReceived"),
                       count<std::uint64_t>(*in, "concealedSamples")};
}

void report_jitter_buffer(spdlog::logger& log, const char* kind, std::optional<JitterReading>& previous,
                          const std::optional<JitterReading>& current) {
  if (!current) {
    return;
  }
  if (previous && current->emitted > previous->emitted) {
    const auto emitted = static_cast<double>(current->emitted - previous->emitted);
    // The delay is a running sum of seconds over all emitted units: a rise of 2400 s across 48000
    // units is a mean of 50 ms. A sum that fell counts as 0.
    const double mean = std::max(current->delay - previous->delay, 0.0) * 1000 / emitted;
    // A delay the statistics do not report is left out of the line rather than shown as 0.
    std::string delays;
    const auto add = [&](const char* key, const std::optional<double>& now, const std::optional<double>& before) {
      if (now && before) {
        delays += fmt::format(" {}={}", key, round1(std::max(*now - *before, 0.0) * 1000 / emitted));
      }
    };
    add("target_ms", current->target_delay, previous->target_delay);
    add("minimum_ms", current->minimum_delay, previous->minimum_delay);
    double concealed = 0;
    if (current->samples > previous->samples) {
      // 480 concealed of 48000 new samples give 1 percent; without new samples the share stays 0,
      // avoiding a division by zero.
      concealed = static_cast<double>(saturating_sub(current->concealed, previous->concealed)) * 100 /
                  static_cast<double>(current->samples - previous->samples);
    }
    log.info("watch: jitter buffer kind={} mean_ms={}{} emitted={} concealed_pct={}", kind, round1(mean), delays,
             current->emitted - previous->emitted, round1(concealed));
  }
  // The baseline moves even when nothing was logged, so a counter that restarted lower is compared
  // with its new value next time.
  previous = current;
}

std::optional<NetReading> read_net_stats(const StatsRecords& records, std::uint64_t after_gap) {
  const nlohmann::json* in = first_of_type(records, "inbound-rtp");
  if (in == nullptr) {
    return std::nullopt;
  }
  NetReading r;
  r.packets = count<std::uint64_t>(*in, "packetsReceived");
  const double lost = number(*in, "packetsLost");
  // The loss count is signed and may be negative, as duplicates can push received above expected.
  // The clamp to ±9e18 keeps the cast within the int64 range.
  r.lost = std::isfinite(lost) ? static_cast<std::int64_t>(std::clamp(lost, -9e18, 9e18)) : 0;
  r.jitter = number(*in, "jitter");
  r.nacks = count<std::uint32_t>(*in, "nackCount");
  r.plis = count<std::uint32_t>(*in, "pliCount");
  r.buffer_delay = number(*in, "jitterBufferDelay");
  r.emitted = count<std::uint64_t>(*in, "jitterBufferEmittedCount");
  r.after_gap = after_gap;
  // The route is found by following ids: inbound record to transport, to selected candidate pair,
  // to local candidate. A break in the chain leaves the later lookups null and their fields empty.
  const nlohmann::json* transport = by_id(records, "transport", in->value("transportId", nlohmann::json()));
  const nlohmann::json* pair =
      transport != nullptr
          ? by_id(records, "candidate-pair", transport->value("selectedCandidatePairId", nlohmann::json()))
          : nullptr;
  const nlohmann::json* local =
      pair != nullptr ? by_id(records, "local-candidate", pair->value("localCandidateId", nlohmann::json())) : nullptr;
  if (pair != nullptr) {
    const double rtt = number(*pair, "currentRoundTripTime");
    if (rtt > 0) {
      r.rtt = rtt;
    }
  }
  r.route = one_of(text(local, "candidateType"), {"host", "srflx", "prflx", "relay"});
  r.relay = one_of(text(local, "relayProtocol"), {"udp", "tcp", "tls"});
  r.network = text(local, "networkType");
  return r;
}

NetFigures net_stats_delta(const std::optional<NetReading>& previous, const NetReading& current) {
  NetFigures f;
  // A packet count below the previous one is taken as restarted counters; the current totals then
  // stand for the whole interval, as on a first reading.
  const bool delta = previous && current.packets >= previous->packets;
  // Negative losses count as 0 on both sides: going from -2 to 3 reports 3 lost, not 5.
  const std::uint64_t lost_now = current.lost < 1 ? 0 : static_cast<std::uint64_t>(current.lost);
  double delay = current.buffer_delay;
  std::uint64_t emitted = current.emitted;
  if (delta) {
    const std::uint64_t lost_before = previous->lost < 1 ? 0 : static_cast<std::uint64_t>(previous->lost);
    f.packets = current.packets - previous->packets;
    f.lost = saturating_sub(lost_now, lost_before);
    f.nacks = saturating_sub(current.nacks, previous->nacks);
    f.plis = saturating_sub(current.plis, previous->plis);
    delay = current.buffer_delay - previous->buffer_delay;
    emitted = current.emitted >= previous->emitted ? current.emitted - previous->emitted : current.emitted;
  } else {
    f.packets = current.packets;
    f.lost = lost_now;
    f.nacks = current.nacks;
    f.plis = current.plis;
  }
  if (emitted != 0 && delay >= 0) {
    f.buffer_ms = static_cast<float>(delay * 1000 / static_cast<double>(emitted));
  }
  f.jitter_ms = static_cast<float>(current.jitter * 1000);
  if (current.rtt) {
    f.rtt_ms = static_cast<float>(*current.rtt * 1000);
  }
  f.route = current.route;
  f.relay = current.relay;
  f.network = current.network;
  f.after_gap = previous ? saturating_sub(current.after_gap, previous->after_gap) : current.after_gap;
  return f;
}

std::optional<NetFigures> WatchStats::tick(const std::optional<StatsRecords>& audio,
                                           const std::optional<StatsRecords>& video, std::uint64_t after_gap_now,
                                           bool audio_subscribed, bool video_subscribed) {
  if (!audio_subscribed) {
    audio_.reset();
  } else if (audio) {
    report_jitter_buffer(*log_, "audio", audio_, jitter_reading(*audio));
  }
  if (!video_subscribed) {
    video_.reset();
    net_.reset();
    return std::nullopt;
  }
  if (!video) {
    // A subscribed track without a reading keeps its baselines, so the next tick spans the gap.
    return std::nullopt;
  }
  report_jitter_buffer(*log_, "video", video_, jitter_reading(*video));
  auto reading = read_net_stats(*video, after_gap_now);
  if (!reading) {
    return std::nullopt;
  }
  NetFigures f = net_stats_delta(net_, *reading);
  // Replaces the value from net_stats_delta, which takes the full total when net_ was reset.
  // after_gap_ survives an unsubscribe: with 5 stored and 7 now the figure is 2, not 7.
  f.after_gap = after_gap_ ? saturating_sub(after_gap_now, *after_gap_) : after_gap_now;
  after_gap_ = after_gap_now;
  std::string line = fmt::format("watch: net packets={} lost={} nacks={} plis={} jitter_ms={}", f.packets, f.lost,
                                 f.nacks, f.plis, round1(f.jitter_ms));
  if (f.rtt_ms) {
    line += fmt::format(" rtt_ms={}", std::lround(*f.rtt_ms));
  }
  for (const auto& [key, value] : {std::pair{"route", &f.route}, {"relay", &f.relay}, {"network", &f.network}}) {
    if (*value) {
      line += fmt::format(" {}={}", key, **value);
    }
  }
  line += fmt::format(" after_gap={}", f.after_gap);
  log_->info("{}", line);
  net_ = reading;
  return f;
}

}  // namespace tovrin::stream
