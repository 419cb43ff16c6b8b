#include "room/server/uplink_estimate.h"

#include <algorithm>
#include <cmath>

namespace tovrin::room {
namespace {

constexpr std::int64_t kForgetTrackMs = 10'000;
constexpr double kDrainMs = 20;
constexpr std::size_t kReceivedSeconds = 3;

}  // namespace

void UplinkEstimate::on_frame(std::int64_t now_ms, std::int64_t bytes,
                              std::optional<std::pair<std::uint32_t, std::uint32_t>> video,
                              std::optional<std::uint32_t> sent) {
  if (!interval_start_ms_) {
    interval_start_ms_ = now_ms;
  }
  bytes_ += std::max<std::int64_t>(bytes, 0);
  if (!video) {
    return;
  }
  // Arrival in 90 kHz ticks minus the stamp, wrapping like the stamp; told against the first one
  // it stays exact for hours.
  const auto raw = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now_ms) * 90) - sent.value_or(video->second);
  auto it = tracks_.find(video->first);
  if (it == tracks_.end() || it->by_sent != sent.has_value()) {
    // The two stamps run on different clocks: a track that changes between them starts afresh.
    Track t;
    t.base = raw;
    t.by_sent = sent.has_value();
    it = tracks_.insert(video->first, t);
  }
  const double delay_ms = static_cast<std::int32_t>(raw - it->base) / 90.0;
  it->least = std::min(it->least.value_or(delay_ms), delay_ms);
  if (!it->first) {
    it->first = std::pair(now_ms, delay_ms);
  }
  it->last = {now_ms, delay_ms};
  it->seen_ms = now_ms;
}

std::int64_t UplinkEstimate::target(std::int64_t now_ms) {
  if (!interval_start_ms_ || now_ms - *interval_start_ms_ < kIntervalMs) {
    return std::llround(bps_);
  }
  const double seconds = static_cast<double>(now_ms - *interval_start_ms_) / 1000.0;
  // What the link carried lately: a second cut off by an outage, whose frames then come late
  // together, says nothing of how wide the link is.
  received_.push_back(static_cast<double>(bytes_) * 8 / seconds);
  if (received_.size() > kReceivedSeconds) {
    received_.pop_front();
  }
  const double received_bps = *std::max_element(received_.begin(), received_.end());
  // The largest queue over the member's video tracks: each stamp has its own clock. One that
  // shrank by more than the time its frames took to arrive crosses faster than it fills: no cut.
  std::optional<double> queue;
  std::optional<double> standing;
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    Track& t = *it;
    if (t.least) {
      t.history.emplace_back(now_ms, *t.least);
      while (!t.history.empty() && now_ms - t.history.front().first > kLeastWindowMs) {
        t.history.pop_front();
      }
      double least = *t.least;
      for (const auto& [at, d] : t.history) {
        least = std::min(least, d);
      }
      queue = std::max(queue.value_or(0.0), *t.least - least);
      const double shrank_ms = t.first->second - t.last.second;
      if (shrank_ms <= kDrainMs || shrank_ms <= static_cast<double>(t.last.first - t.first->first)) {
        standing = std::max(standing.value_or(0.0), *t.least - least);
      }
      t.least.reset();
      t.first.reset();
    }
    it = now_ms - t.seen_ms > kForgetTrackMs ? tracks_.erase(it) : std::next(it);
  }
  queue_ms_ = queue;
  if (queue) {
    if (*queue > kSwollenMs) {
      // A queue clearly shorter than at the last cut is draining already: cutting again would
      // overshoot. One that stays as long is not, whatever holds it there.
      // Frames that arrive now left while the queue was longer: a cut shows only once the queue
      // of its time has crossed.
      if (standing && *standing > kSwollenMs &&
          (!decreased_at_queue_ms_ || *standing > *decreased_at_queue_ms_ - kDrainMs) && now_ms >= next_cut_ms_) {
        // Below what arrives by enough that the queue also drains, within about two seconds.
        bps_ = std::min(bps_, received_bps) * std::clamp(1.0 - *standing / 2000.0, 0.5, 0.85);
        decreased_at_queue_ms_ = *standing;
        next_cut_ms_ = now_ms + static_cast<std::int64_t>(*standing) + kIntervalMs;
      }
    } else {
      decreased_at_queue_ms_.reset();
      if (*queue < kClearMs) {
        bps_ *= 1.08;
      }
    }
    bps_ = std::clamp(bps_, static_cast<double>(kFloorBps), static_cast<double>(ceiling_));
  }
  bytes_ = 0;
  interval_start_ms_ = now_ms;
  return std::llround(bps_);
}

}  // namespace tovrin::room
