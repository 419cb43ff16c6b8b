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

TEST(RestartAndRejoin, AFailedRestartClearsTheMarkAndReportsTheFailure) {
  struct Case {
    const char* name;
    bool restartFails;
    bool clearFails;
  };
  for (const Case c : {Case{"restart works", false, false}, Case{"restart fails", true, false},
                       Case{"restart and clearing fail", true, true}}) {
    SCOPED_TRACE(c.name);
    auto settings = std::make_shared<AppSettings>();
    std::vector<SettingsPtr> saved;
    auto save = [&](SettingsPtr s) -> QCoro::Task<void> {
      saved.push_back(s);
      if (c.clearFails && saved.size() == 2) {
        throw std::runtime_error("disk full");
      }
      co_return;
    };
    auto restart = [&]() -> QCoro::Task<void> {
      if (c.restartFails) {
        throw std::runtime_error("no installed program");
      }
      co_return;
    };
    if (c.restartFails) {
      EXPECT_THROW(testing::run(restartAndRejoin(QStringLiteral("Game"), restart, save, settings)), std::runtime_error);
    } else {
      testing::run(restartAndRejoin(QStringLiteral("Game"), restart, save, settings));
    }
    ASSERT_EQ(saved.size(), c.restartFails ? 2u : 1u);
    EXPECT_TRUE(saved[0]->autoRejoin);
    EXPECT_EQ(saved[0]->autoRejoinGame, QStringLiteral("Game"));
    if (c.restartFails) {
      EXPECT_FALSE(saved[1]->autoRejoin);
      EXPECT_EQ(saved[1]->autoRejoinGame, std::nullopt);
    }
  }
}

TEST(AutoRejoinStep, TheMarkIsConsumedWithOrWithoutAnOffer) {
  auto plain = std::make_shared<AppSettings>();
  AutoRejoin none = autoRejoinStep(plain, true);
  EXPECT_FALSE(none.rejoinNow);
  EXPECT_EQ(none.settings, plain);
  EXPECT_EQ(none.game, std::nullopt);

  SettingsPtr marked = plain->copyWith({.autoRejoin = true, .autoRejoinGame = QStringLiteral("Game")});
  AutoRejoin withOffer = autoRejoinStep(marked, true);
  EXPECT_TRUE(withOffer.rejoinNow);
  EXPECT_EQ(withOffer.game, QStringLiteral("Game"));
  EXPECT_FALSE(withOffer.settings->autoRejoin);
  EXPECT_EQ(withOffer.settings->autoRejoinGame, std::nullopt);

  AutoRejoin noOffer = autoRejoinStep(marked, false);
  EXPECT_FALSE(noOffer.rejoinNow);
  EXPECT_EQ(noOffer.game, std::nullopt);
  EXPECT_FALSE(noOffer.settings->autoRejoin);
}

TEST(LastCallRecord, ARecordNamesItsUser) {
  const LastCall call{QStringLiteral("s"), 0, 9, 4};
  EXPECT_EQ(LastCall::fromJson(call.toJson()), call);
  Json withoutUser = call.toJson();
  withoutUser.erase("user");
  EXPECT_EQ(LastCall::fromJson(withoutUser), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app
