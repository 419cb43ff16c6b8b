/*
 * Pins the edges of the rejoin rules: how long a left call is offered again, when its stored
 * record must be written anew, and what a record needs to be read back from JSON. The first two
 * are tables whose rows pass the present time in, so the tests need no clock.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/tests/bridge/run_task.h"
#include "app/voice/rejoin.h"

namespace tovrin::app {
namespace {

TEST(RejoinOffer, TenMinutesForTheSameUserOnTheSameServer) {
  const std::int64_t at = 1'700'000'000'000;
  const LastCall call{QStringLiteral("https://chat.example"), 12, at, 5};
  struct Case {
    const char* name;
    std::optional<LastCall> last;
    QString server;
    std::int64_t user;
    std::int64_t now;
    std::optional<std::int64_t> offer;
  };
  // The limit is inclusive: an age of 600'000 ms still offers channel 12, one of 600'001 ms does
  // not. A negative age, from a clock set back, offers nothing either.
  const Case cases[] = {
      {"just written", call, call.server, 5, at, 12},
      {"ten minutes old", call, call.server, 5, at + 600'000, 12},
      {"one millisecond too old", call, call.server, 5, at + 600'001, std::nullopt},
      {"from the future", call, call.server, 5, at - 1, std::nullopt},
      {"another server", call, QStringLiteral("https://other.example"), 5, at, std::nullopt},
      {"another user on the same server", call, call.server, 6, at, std::nullopt},
      {"no record", std::nullopt, call.server, 5, at, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rejoinOfferOf(c.last, c.server, c.user, c.now), c.offer);
  }
  EXPECT_EQ(rejoinEndOf(call), at + 600'000);
}

TEST(RejoinOffer, TheRecordIsRewrittenAtMostOnceAMinute) {
  const LastCall stored{QStringLiteral("s"), 3, 1'000'000, 5};
  struct Case {
    const char* name;
    std::optional<LastCall> stored;
    LastCall now;
    bool stale;
  };
  // An age of 1'059'999 - 1'000'000 = 59'999 ms keeps the record and 60'000 ms replaces it. A
  // changed channel or user replaces it after a single millisecond.
  const Case cases[] = {
      {"59.999 s later", stored, {QStringLiteral("s"), 3, 1'059'999, 5}, false},
      {"a minute later", stored, {QStringLiteral("s"), 3, 1'060'000, 5}, true},
      {"another channel", stored, {QStringLiteral("s"), 4, 1'000'001, 5}, true},
      {"another user", stored, {QStringLiteral("s"), 3, 1'000'001, 6}, true},
      {"nothing stored", std::nullopt, {QStringLiteral("s"), 3, 1'000'001, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastCallStale(c.stored, c.now), c.stale);
  }
}

TEST(LastCallRecord, ARecordNamesItsUser) {
  // Channel 0 has to survive the round trip and not be taken for a missing value.
  const LastCall call{QStringLiteral("s"), 0, 9, 4};
  EXPECT_EQ(LastCall::fromJson(call.toJson()), call);
  Json withoutUser = call.toJson();
  withoutUser.erase("user");
  EXPECT_EQ(LastCall::fromJson(withoutUser), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app
