// The one-at-a-time stream asks on the fake clock.
#include <gtest/gtest.h>

#include <vector>

#include "app/stream/asks.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

struct Fixture {
  base::FakeTime time;
  std::vector<QString> sent;  // the frames' text forms
  std::vector<std::pair<std::int64_t, bool>> expired;
  StreamAsks asks{time,
                  [this](const ClientMsg& f) {
                    sent.push_back(QString::fromStdString(f.toText().value()));
                    return true;
                  },
                  [this](std::int64_t s, bool replaced) { expired.emplace_back(s, replaced); }};

  static ClientMsg watchOf(std::int64_t s) { return ClientStreamWatch{s, false, {VideoCodec::h264}}; }
  static ClientMsg leaveOf(std::int64_t s) { return ClientStreamLeave{s}; }
  static QString text(const ClientMsg& f) { return QString::fromStdString(f.toText().value()); }
};

TEST(StreamAsks, OneInFlightTheNextAfterItsEnd) {
  Fixture f;
  f.asks.ask(2, Fixture::watchOf(2));
  f.asks.ask(3, Fixture::watchOf(3));
  ASSERT_EQ(f.sent, std::vector<QString>{Fixture::text(Fixture::watchOf(2))});
  f.time.advance(1000);
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_FALSE(f.asks.answered(3));  // not the one in flight
  EXPECT_TRUE(f.asks.answered(2));
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1], Fixture::text(Fixture::watchOf(3)));
  // The second expires after 10 s of its own.
  f.time.advance(9999);
  EXPECT_TRUE(f.expired.empty());
  f.time.advance(1);
  EXPECT_EQ(f.expired, (std::vector<std::pair<std::int64_t, bool>>{{3, false}}));
  EXPECT_FALSE(f.asks.inFlight());
}

TEST(StreamAsks, CancelQueuedSendsNothingCancelInFlightSendsTheUndoWhenGranted) {
  Fixture f;
  f.asks.ask(2, Fixture::watchOf(2));
  f.asks.ask(3, Fixture::watchOf(3));
  EXPECT_FALSE(f.asks.cancel(3, Fixture::leaveOf(3)));  // still queued: removed
  EXPECT_FALSE(f.asks.cancel(2, Fixture::leaveOf(2)));  // in flight: marked
  EXPECT_TRUE(f.asks.cancel(2, Fixture::leaveOf(2)));   // nothing left to cancel
  EXPECT_FALSE(f.asks.answered(2));                     // granted, but not wanted any more
  EXPECT_EQ(f.sent, (std::vector<QString>{Fixture::text(Fixture::watchOf(2)), Fixture::text(Fixture::leaveOf(2))}));
  EXPECT_FALSE(f.asks.inFlight());
  EXPECT_EQ(f.asks.queued(), 0u);

  // A cancelled ask that expires sends its undo and tells nobody.
  f.sent.clear();
  f.asks.ask(4, Fixture::watchOf(4));
  f.asks.cancel(4, Fixture::leaveOf(4));
  f.time.advance(StreamAsks::kAskTimeoutMs);
  EXPECT_EQ(f.sent.back(), Fixture::text(Fixture::leaveOf(4)));
  EXPECT_TRUE(f.expired.empty());
}

TEST(StreamAsks, RefusalCodesDependOnTheKindOfAsk) {
  struct Case {
    bool start;
    const char* code;
    bool refuses;
  };
  const Case cases[] = {
      {true, "already_live", true},  {true, "not_in_voice", true},
      {true, "wrong_backend", true}, {true, "empty_title", true},
      {true, "not_live", false},     {true, "bad_target", false},
      {false, "not_live", true},     {false, "peer_not_in_channel", true},
      {false, "not_in_voice", true}, {false, "wrong_backend", true},
      {false, "bad_target", true},   {false, "already_live", false},
      {false, "empty_title", false}, {false, "internal", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    const ClientMsg frame =
        c.start ? ClientMsg(ClientStreamStart{QStringLiteral("Game"), std::nullopt, false}) : Fixture::watchOf(7);
    f.asks.ask(7, frame);
    f.asks.ask(8, Fixture::watchOf(8));
    const auto got = f.asks.refused(QString::fromLatin1(c.code));
    EXPECT_EQ(got, c.refuses ? std::optional<std::int64_t>(7) : std::nullopt) << c.code << " start=" << c.start;
    // A refusal sends the next ask; any other code leaves the ask in flight.
    EXPECT_EQ(f.sent.size(), c.refuses ? 2u : 1u) << c.code;
  }
  // A refused ask that was cancelled gives nothing and sends no undo.
  Fixture f;
  f.asks.ask(7, Fixture::watchOf(7));
  f.asks.cancel(7, Fixture::leaveOf(7));
  EXPECT_EQ(f.asks.refused(QStringLiteral("not_live")), std::nullopt);
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_FALSE(f.asks.inFlight());
}

TEST(StreamAsks, ReadyExpiresTheAskInFlightAsSocketReplaced) {
  Fixture f;
  f.asks.reconnected();  // nothing in flight: nothing happens
  EXPECT_TRUE(f.expired.empty());
  f.asks.ask(2, Fixture::watchOf(2));
  f.asks.ask(3, Fixture::watchOf(3));
  f.asks.reconnected();
  EXPECT_EQ(f.expired, (std::vector<std::pair<std::int64_t, bool>>{{2, true}}));
  EXPECT_EQ(f.sent.size(), 2u);
  // Its old timer is gone: only the new ask's expiry comes.
  f.time.advance(StreamAsks::kAskTimeoutMs);
  EXPECT_EQ(f.expired.size(), 2u);
  EXPECT_EQ(f.expired[1], std::make_pair(std::int64_t{3}, false));
}

TEST(StreamAsks, CloseForgetsEverythingAndSendsNothing) {
  Fixture f;
  f.asks.ask(2, Fixture::watchOf(2));
  f.asks.ask(3, Fixture::watchOf(3));
  f.asks.close();
  f.time.advance(60000);
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_TRUE(f.expired.empty());
  EXPECT_FALSE(f.asks.answered(2));
}

}  // namespace
}  // namespace tovrin::app
