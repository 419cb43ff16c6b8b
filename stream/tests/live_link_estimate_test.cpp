/*
 * Checks how LinkEstimate turns a link's running totals into a send rate, and how
 * link_report_from() gathers those totals from RTC statistics. Reports are fed one per second: the
 * first sets a baseline, and later ones are judged by the difference from the one before. The
 * expected rates pin the rule for loss, the reaction to a growing round trip, and the floor and
 * ceiling.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream/src/live/link_estimate.h"

namespace tovrin::stream {
namespace {

// A second of a 2.5 Mbit/s screen is about 250 RTP packets.
struct Second {
  // Packets and NACKs are what this second adds; the other two are given as measured, not summed.
  std::uint64_t packets;
  std::uint64_t nacks;
  std::optional<double> fraction_lost;
  std::optional<double> rtt;
};

TEST(LinkEstimate, EachReportMovesTheRateByItsLoss) {
  struct Case {
    const char* what;
    std::vector<Second> seconds;
    std::optional<std::uint32_t> last;  // what the last report gives
  };
  const Second clean{250, 0, {}, 0.02};
  const Second gone{250, 250, {}, 0.02};
  // The larger of the two loss figures decides, and the rate falls by half of it: 50 of 250 is 20
  // %, so 2000 becomes 1800. A swollen round trip takes 15 %: 2000 rises to 2160, then drops to
  // 1836. It must also have grown by 100 ms, so 0.09 against 0.02 still lets the rate rise, to
  // 2332.8, rounded to 2333.
  const Case cases[] = {
      {"clean: up by 8 %", {clean}, 2160},
      {"NACKs for 5 % of the packets: holds", {{250, 12, {}, 0.02}}, 2000},
      {"NACKs for 20 %: down by a tenth", {{250, 50, {}, 0.02}}, 1800},
      {"the far side's 30 % rules over no NACK", {{250, 0, 0.3, 0.02}}, 1700},
      {"NACKs for 40 % behind a clean report (all resent): down by a fifth", {{250, 100, 0.0, 0.02}}, 1600},
      {"the far side's 30 % over NACKs for 5 %", {{250, 12, 0.3, 0.02}}, 1700},
      {"a still screen: nothing to judge", {{10, 5, {}, 0.02}}, std::nullopt},
      {"a round trip swollen past twice its least: down by 15 %", {clean, {250, 0, {}, 0.3}}, 1836},
      {"NACKs for 5 % behind a queue that fills: down", {{250, 12, {}, 0.02}, {250, 12, {}, 0.3}}, 1700},
      {"a round trip up by less than 100 ms: rises", {clean, {250, 0, {}, 0.09}}, 2333},
      {"no round trip measured: rises", {{250, 0, {}, {}}}, 2160},
      {"a second of loss, then clean", {{250, 125, {}, 0.02}, clean}, 1620},
      {"loss without end stops at the floor", std::vector<Second>(30, gone), 300},
      {"clean without end stops at the ceiling", std::vector<Second>(30, clean), 8000},
  };
  for (const auto& c : cases) {
    LinkEstimate estimate(2000, 8000);
    // Starts above zero, so an estimate that took the first totals for one second's traffic would
    // be caught.
    LinkReport totals{1000, 10, std::nullopt, 0.02};
    EXPECT_EQ(estimate.update(totals), std::nullopt) << c.what << ": the first report is only a start";
    std::optional<std::uint32_t> got;
    for (const auto& s : c.seconds) {
      totals.packets_sent += s.packets;
      totals.nacks += s.nacks;
      totals.fraction_lost = s.fraction_lost;
      totals.round_trip_s = s.rtt;
      got = estimate.update(totals);
    }
    EXPECT_EQ(got, c.last) << c.what;
    if (!c.last) {
      EXPECT_EQ(estimate.kbps(), 2000u) << c.what;
    }
  }
}

TEST(LinkEstimate, ANewTracksCountersStartAgainWithoutAJump) {
  LinkEstimate estimate(2000, 8000);
  estimate.update({50'000, 900, std::nullopt, 0.02});
  // The track was published again: its totals start from nothing.
  EXPECT_EQ(estimate.update({200, 1, std::nullopt, 0.02}), std::nullopt);
  // 450 less 200 is 250 packets with no new NACK, a clean second, so 2000 rises to 2160.
  EXPECT_EQ(estimate.update({450, 1, std::nullopt, 0.02}), 2160u);
}

TEST(LinkEstimate, TheCeilingFollowsTheUploadCap) {
  LinkEstimate estimate(5000, 8000);
  estimate.set_ceiling(1000);
  // The lower ceiling takes effect at once, without waiting for a report.
  EXPECT_EQ(estimate.kbps(), 1000u);
  estimate.set_ceiling(100);
  // The floor wins over a ceiling set below it, and over a starting rate below it as well.
  EXPECT_EQ(estimate.kbps(), LinkEstimate::kFloorKbps);
  EXPECT_EQ(LinkEstimate(100, 8000).kbps(), LinkEstimate::kFloorKbps);
}

room::RtcStats record(const char* type, QVariantMap fields) {
  return {type, QStringLiteral("x"), std::move(fields)};
}

TEST(LinkReportFrom, ReadsWhatEachLinkReports) {
  // Over LiveKit: webrtcbin's counters, no receiver report, the signalling's round trip.
  const QList<room::RtcStats> livekit{
      record("outbound-rtp", {{"ssrc", 1234u},
                              {"packetsSent", quint64(8123)},
                              {"bytesSent", quint64(9'000'000)},
                              {"nackCount", 37u},
                              {"pliCount", 2u}}),
      record("codec", {{"mimeType", "video/H264"}}),
      record("candidate-pair", {{"currentRoundTripTime", 0.004}}),
      record("transport", {}),
  };
  EXPECT_EQ(link_report_from(livekit), (LinkReport{8123, 37, std::nullopt, 0.004}));

  const QList<room::RtcStats> with_report{
      record("outbound-rtp", {{"packetsSent", 500}}),
      record("remote-inbound-rtp", {{"fractionLost", 0.25}, {"packetsLost", 125}}),
      record("candidate-pair", {{"currentRoundTripTime", 0.0}}),
  };
  // Without a NACK count the figure is 0, and the far side's report alone is enough. A round trip
  // of 0.0 is taken as not measured.
  EXPECT_EQ(link_report_from(with_report), (LinkReport{500, 0, 0.25, std::nullopt}));

  // The relay's own figures: no loss signal at all.
  const QList<room::RtcStats> relay{
      record("outbound-rtp", {{"packetsSent", 900}, {"bytesSent", 10}, {"targetBitrate", 0.0}}),
      record("candidate-pair", {{"currentRoundTripTime", 0.001}}),
  };
  EXPECT_EQ(link_report_from(relay), std::nullopt);
  // A NACK count without packetsSent gives no report either, as there is nothing to set it
  // against.
  EXPECT_EQ(link_report_from({record("outbound-rtp", {{"bytesSent", 10}, {"nackCount", 0}})}), std::nullopt);
  EXPECT_EQ(link_report_from({}), std::nullopt);
}

}  // namespace
}  // namespace tovrin::stream
