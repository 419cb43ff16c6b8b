#pragma once

#include <QList>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "room/rtc_stats.h"

namespace tovrin::stream {

/// What the link's statistics tell the sender about its published video, as running totals.
/// A LiveKit server's NACKs ask for what it lost on the way to it; its receiver reports count only
/// what it still missed after asking again. Both are read.
struct LinkReport {
  std::uint64_t packets_sent = 0;
  std::uint64_t nacks = 0;
  std::optional<double> fraction_lost;
  std::optional<double> round_trip_s;
  bool operator==(const LinkReport&) const = default;
};

/// The report in one track's "outbound-rtp", "remote-inbound-rtp" and "candidate-pair" records;
/// nothing without an "outbound-rtp" that counted packets, or without a NACK count or a fraction
/// lost to judge loss by.
std::optional<LinkReport> link_report_from(const QList<room::RtcStats>& stats);

/// The usable upload rate as the sender can tell it from its own reports, for a link whose server
/// sets no target: loss-based increase and decrease, once per report.
///   loss above 10 %: rate × (1 − loss / 2);
///   else the round trip swollen (over twice its least and 100 ms over it): rate × 0.85;
///   else loss below 2 %: rate × 1.08, at most the ceiling;
///   otherwise the rate holds.
/// Loss is the larger of the far side's fraction lost and NACKs per packet sent since the previous
/// report.
class LinkEstimate {
 public:
  LinkEstimate(std::uint32_t start_kbps, std::uint32_t ceiling_kbps);

  /// The rate after this report, or nothing when too few packets went out since the last one to
  /// judge (a still screen sends almost nothing; the rate then holds).
  std::optional<std::uint32_t> update(const LinkReport& report);
  void set_ceiling(std::uint32_t kbps);

  std::uint32_t kbps() const { return static_cast<std::uint32_t>(std::lround(kbps_)); }
  double loss() const { return loss_; }

  static constexpr std::uint32_t kFloorKbps = 300;
  static constexpr std::uint64_t kLeastPackets = 20;

 private:
  double kbps_;
  std::uint32_t ceiling_;
  std::optional<LinkReport> previous_;
  std::optional<double> least_rtt_;
  double loss_ = 0;
};

/// Hands the newest report from the room's thread to the sender's thread.
class LinkReportSlot {
 public:
  void put(const LinkReport& report) {
    std::lock_guard lock(mutex_);
    report_ = report;
  }
  std::optional<LinkReport> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(report_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<LinkReport> report_;
};

}  // namespace tovrin::stream
