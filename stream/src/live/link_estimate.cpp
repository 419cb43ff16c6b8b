#include "stream/src/live/link_estimate.h"

#include <algorithm>
#include <utility>

namespace tovrin::stream {
namespace {

std::uint64_t delta(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

}  // namespace

std::optional<LinkReport> link_report_from(const QList<room::RtcStats>& stats) {
  std::optional<LinkReport> out;
  std::optional<double> fraction_lost;
  std::optional<double> rtt;
  bool has_nacks = false;
  for (const auto& record : stats) {
    const auto& f = record.fields;
    if (record.type == "outbound-rtp" && f.contains("packetsSent")) {
      LinkReport r;
      r.packets_sent = f.value("packetsSent").toULongLong();
      r.nacks = f.value("nackCount").toULongLong();
      has_nacks = f.contains("nackCount");
      out = r;
    } else if (record.type == "remote-inbound-rtp" && f.contains("fractionLost")) {
      fraction_lost = std::clamp(f.value("fractionLost").toDouble(), 0.0, 1.0);
    } else if (record.type == "candidate-pair" && f.contains("currentRoundTripTime")) {
      const double s = f.value("currentRoundTripTime").toDouble();
      if (s > 0) {
        rtt = s;
      }
    }
  }
  // A link that neither retransmits on request nor reports loss (the relay's TCP) says nothing.
  if (out && !has_nacks && !fraction_lost) {
    return std::nullopt;
  }
  if (out) {
    out->fraction_lost = fraction_lost;
    out->round_trip_s = rtt;
  }
  return out;
}

LinkEstimate::LinkEstimate(std::uint32_t start_kbps, std::uint32_t ceiling_kbps)
    : kbps_(std::max(start_kbps, kFloorKbps)), ceiling_(std::max(ceiling_kbps, kFloorKbps)) {
  kbps_ = std::min(kbps_, static_cast<double>(ceiling_));
}

void LinkEstimate::set_ceiling(std::uint32_t kbps) {
  ceiling_ = std::max(kbps, kFloorKbps);
  kbps_ = std::min(kbps_, static_cast<double>(ceiling_));
}

std::optional<std::uint32_t> LinkEstimate::update(const LinkReport& report) {
  if (report.round_trip_s) {
    least_rtt_ = std::min(least_rtt_.value_or(*report.round_trip_s), *report.round_trip_s);
  }
  const auto previous = std::exchange(previous_, report);
  if (!previous) {
    return std::nullopt;
  }
  const auto packets = delta(report.packets_sent, previous->packets_sent);
  if (packets < kLeastPackets) {
    return std::nullopt;
  }
  // One NACK asks again for at least one packet: NACKs per packet sent is a lower bound on loss.
  // The far side's report counts what it still missed after asking again (LiveKit's does), so a
  // link whose losses are all resent reads clean there: the larger of the two is the loss.
  const double nack_loss = static_cast<double>(delta(report.nacks, previous->nacks)) / static_cast<double>(packets);
  loss_ = std::min(std::max(report.fraction_lost.value_or(0.0), nack_loss), 1.0);
  const bool swollen = report.round_trip_s && least_rtt_ && *report.round_trip_s > 2 * *least_rtt_ &&
                       *report.round_trip_s > *least_rtt_ + 0.1;
  // A swollen round trip is a queue filling ahead of a narrower link: NACKs count requests, not
  // the packets in them, so a capped link's loss reads as a few per cent and would hold the rate.
  if (loss_ > 0.10) {
    kbps_ *= 1.0 - loss_ / 2;
  } else if (swollen) {
    kbps_ *= 0.85;
  } else if (loss_ < 0.02) {
    kbps_ *= 1.08;
  }
  kbps_ = std::clamp(kbps_, static_cast<double>(kFloorKbps), static_cast<double>(ceiling_));
  return kbps();
}

}  // namespace tovrin::stream
