/*
 * Checks how connection statistics become a friend's link quality and when a bad link is flagged.
 * friendLinkOf() compares the previous counters with the current reports and returns new counters,
 * to be handed in on the next tick, together with a FriendLink of loss, jitter and ping.
 * FriendLink grades itself and words the result, and LinkTrouble takes one map of links per tick
 * and remembers who is in trouble.
 */
#include <gtest/gtest.h>

#include "app/voice/link_trouble.h"

namespace tovrin::app {
namespace {

// Jitter is given in seconds, so 0.01 here becomes 10 ms in the link.
StatsReport inbound(double lost, double received, double jitter) {
  return {QStringLiteral("in"),
          QStringLiteral("inbound-rtp"),
          {{QStringLiteral("packetsLost"), lost},
           {QStringLiteral("packetsReceived"), received},
           {QStringLiteral("jitter"), jitter}}};
}

TEST(FriendLinkOf, MeasuresTheIntervalSinceTheLastTick) {
  struct Case {
    const char* name;
    std::optional<LinkCounters> previous;
    std::vector<StatsReport> reports;
    LinkCounters counters;
    double loss;
    double jitter;
    LinkGrade grade;
  };
  // Loss is the share within the interval: from {10, 990} to {15, 1085}, 5 packets are lost and 95
  // received, so 5 / 100 = 5 %. Counters lower than before mean a new stream, and that interval
  // counts as 0 % instead of going negative. An interval without packets gives 0 % too, avoiding a
  // division by zero. Without previous counters the totals count from zero, so {1, 99} is 1 %.
  const Case cases[] = {
      {"five of a hundred lost",
       LinkCounters{10, 990},
       {inbound(15, 1085, 0.01)},
       {15, 1085},
       5.0,
       10,
       LinkGrade::poor},
      {"a restarted stream", LinkCounters{50, 5000}, {inbound(2, 98, 0)}, {2, 98}, 0.0, 0, LinkGrade::good},
      {"no packets in the interval", LinkCounters{3, 100}, {inbound(3, 100, 0)}, {3, 100}, 0.0, 0, LinkGrade::good},
      {"jitter at thirty", std::nullopt, {inbound(0, 100, 0.03)}, {0, 100}, 0.0, 30, LinkGrade::fair},
      {"jitter just under", std::nullopt, {inbound(0, 100, 0.0299)}, {0, 100}, 0.0, 29.9, LinkGrade::good},
      {"no inbound report", LinkCounters{4, 4}, {}, {0, 0}, 0.0, 0, LinkGrade::good},
      {"the later inbound report wins",
       std::nullopt,
       {inbound(9, 1, 0), inbound(1, 99, 0)},
       {1, 99},
       1.0,
       0,
       LinkGrade::fair},
      {"texts are not numbers",
       std::nullopt,
       {{QStringLiteral("in"),
         QStringLiteral("inbound-rtp"),
         {{QStringLiteral("packetsLost"), QStringLiteral("7")}, {QStringLiteral("packetsReceived"), 10}}}},
       {0, 10},
       0.0,
       0,
       LinkGrade::good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [counters, link] = friendLinkOf(c.previous, c.reports);
    EXPECT_EQ(counters, c.counters);
    EXPECT_NEAR(link.loss, c.loss, 1e-9);
    EXPECT_NEAR(link.jitter, c.jitter, 1e-9);
    EXPECT_EQ(link.grade(), c.grade);
    EXPECT_EQ(link.ping, std::nullopt);
  }
}

// The transport names p1 as the selected pair. If p1 has no round trip time, the nominated and
// succeeded p2 stands in with 0.042 s = 42 ms; if p1 has one, it wins even though it is listed
// after p2.
TEST(FriendLinkOf, ThePingComesFromTheSelectedOrElseTheNominatedPair) {
  const StatsReport transport{QStringLiteral("t"),
                              QStringLiteral("transport"),
                              {{QStringLiteral("selectedCandidatePairId"), QStringLiteral("p1")}}};
  const StatsReport selectedWithout{QStringLiteral("p1"), QStringLiteral("candidate-pair"), {}};
  const StatsReport nominated{QStringLiteral("p2"),
                              QStringLiteral("candidate-pair"),
                              {{QStringLiteral("currentRoundTripTime"), 0.042},
                               {QStringLiteral("nominated"), true},
                               {QStringLiteral("state"), QStringLiteral("succeeded")}}};
  const StatsReport selected{
      QStringLiteral("p1"), QStringLiteral("candidate-pair"), {{QStringLiteral("currentRoundTripTime"), 0.015}}};
  EXPECT_NEAR(*friendLinkOf(std::nullopt, {transport, selectedWithout, nominated}).second.ping, 42.0, 1e-9);
  EXPECT_NEAR(*friendLinkOf(std::nullopt, {transport, nominated, selected}).second.ping, 15.0, 1e-9);
  // Nomination is not enough: a pair still in progress gives no ping.
  StatsReport inProgress = nominated;
  inProgress.values[QStringLiteral("state")] = QStringLiteral("in-progress");
  EXPECT_EQ(friendLinkOf(std::nullopt, {transport, inProgress}).second.ping, std::nullopt);
}

TEST(FriendLink, WordsAndNumbersInBothLanguages) {
  const AppLocalizationsEn en;
  const AppLocalizationsUk uk;
  const FriendLink poor{5.0, 12.4, 41.6};
  EXPECT_EQ(poor.words(en), QStringLiteral("Poor connection: their voice may break up"));
  EXPECT_EQ(poor.numbers(en), QStringLiteral("5.0 % lost · 12 ms jitter · 42 ms ping"));
  // The Ukrainian text uses a decimal comma and no-break spaces, so a plain space before a unit
  // would fail the comparison.
  EXPECT_EQ(poor.numbers(uk), QStringLiteral("Втрати 5,0\u00A0% · джитер 12\u00A0мс · пінг 42\u00A0мс"));
  const FriendLink fair{1.25, 3, std::nullopt};
  EXPECT_EQ(fair.words(uk), QStringLiteral("Посереднє з’єднання: голос може потріскувати"));
  // The tie 1.25 has to round up to 1.3; rounding half to even would print 1.2. Without a ping its
  // part is left out entirely.
  EXPECT_EQ(fair.numbers(en), QStringLiteral("1.3 % lost · 3 ms jitter"));
  EXPECT_EQ(FriendLink{}.toString(), QStringLiteral("FriendLink(Good connection; 0.0 % lost · 0 ms jitter)"));
}

// The flag goes up on the first poor tick but comes down on the third good one in a row, so it
// does not flicker on a link that wavers.
TEST(LinkTrouble, FlaggedUntilTheThirdTickWithoutTrouble) {
  const FriendLink poor{6, 0, std::nullopt};
  const FriendLink good{0, 0, std::nullopt};
  LinkTrouble trouble;
  EXPECT_EQ(trouble.update({{7, poor}, {8, good}}), (std::set<std::int64_t>{7}));
  EXPECT_EQ(trouble.update({{7, good}, {8, good}}), (std::set<std::int64_t>{7}));
  EXPECT_EQ(trouble.update({{7, good}}), (std::set<std::int64_t>{7}));
  EXPECT_EQ(trouble.update({{7, good}}), (std::set<std::int64_t>{}));

  // A poor tick in between starts the count again; leaving the room forgets at once.
  trouble.update({{7, poor}});
  trouble.update({{7, good}});
  // This tick is poor by jitter alone, with no loss. The good ticks around it add up to three, so
  // without a fresh count user 7 would be cleared by the last of them.
  trouble.update({{7, FriendLink{0, 60, std::nullopt}}});
  trouble.update({{7, good}});
  EXPECT_EQ(trouble.update({{7, good}}), (std::set<std::int64_t>{7}));
  // A user missing from the map is dropped without waiting for three good ticks.
  EXPECT_EQ(trouble.update({}), (std::set<std::int64_t>{}));
  EXPECT_EQ(trouble.users(), (std::set<std::int64_t>{}));
}

}  // namespace
}  // namespace tovrin::app
