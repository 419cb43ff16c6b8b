/*
 * Checks how idle time, calls and visibility become a status, how shared activity names are spaced
 * out, and how the Presence object polls its sources and sends the results. One fake time serves
 * as both clock and timers, so advancing it fires the polls and resumes delayed answers. The rig's
 * send callback sorts outgoing messages into a status list and an activity list, and the tests
 * count those. Sending begins with onReady and ends with onLinkLost; an answer that arrives after
 * the link changed must be dropped.
 */
#include "app/controller/presence.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

constexpr std::int64_t kS = 1000;

TEST(PresenceRules, StatusAndInUseTable) {
  // Away starts at exactly 600 s idle: 599 s is still online. The device counts as in use below
  // 120 s when visible, so 119 s is in use and 120 s is not. A call keeps the user online and in
  // use whatever the idle time, while busy only holds off away. Do not disturb overrides the
  // status but leaves the in-use answer to the same rules, as the last two rows show.
  const struct {
    bool dnd;
    // No value means the idle time is unknown, which is treated as not idle: online, and in use if
    // the window is visible.
    std::optional<std::int64_t> idle;
    bool call, busy, visible;
    UserStatus status;
    bool active;
  } cases[] = {
      {false, 599 * kS, false, false, true, UserStatus::online, false},
      {false, 600 * kS, false, false, true, UserStatus::away, false},
      {false, 600 * kS, true, false, true, UserStatus::online, true},
      {false, 600 * kS, false, true, true, UserStatus::online, false},
      {false, 10 * kS, false, false, false, UserStatus::online, false},  // hidden in the tray
      {false, 119 * kS, false, false, true, UserStatus::online, true},
      {false, 120 * kS, false, false, true, UserStatus::online, false},
      {false, std::nullopt, false, false, true, UserStatus::online, true},
      {false, std::nullopt, false, false, false, UserStatus::online, false},
      {true, 1 * kS, true, true, true, UserStatus::dnd, true},
      {true, 5000 * kS, false, false, true, UserStatus::dnd, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(myStatusOf(c.dnd, c.idle, c.call, c.busy), c.status) << "row " << row;
    EXPECT_EQ(deviceInUse(c.idle, c.call, c.visible), c.active) << "row " << row;
    ++row;
  }
}

TEST(ActivityReporter, ReportsOnlyChangesAtLeastNineAndAHalfSecondsApart) {
  ActivityReporter r(true);
  EXPECT_FALSE(r.sampled(QString("Game"), 0)) << "link not ready";
  r.connected(true);
  ASSERT_TRUE(r.sampled(QString("Game"), 1000));
  EXPECT_FALSE(r.sampled(QString("Game"), 20'000)) << "same name";
  EXPECT_FALSE(r.sampled(QString("Other"), 10'499)) << "9.499 s after the last report";
  // The refused try one millisecond earlier must not be remembered as reported, or this call would
  // be dropped as the same name.
  auto next = r.sampled(QString("Other"), 10'500);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, QString("Other"));
  // Turning sharing off skips the gap: this is only 500 ms after the last report, yet an empty
  // name goes out at once to take the old one back.
  auto stopped = r.setEnabled(false, 11'000);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->name.has_value());
  EXPECT_FALSE(r.setEnabled(false, 30'000)) << "already off";

  ActivityReporter unsupported(true);
  unsupported.connected(false);
  EXPECT_FALSE(unsupported.sampled(QString("Game"), 0));
  // A reconnect forgets what was reported, so the same name goes again at once.
  ActivityReporter again(true);
  again.connected(true);
  ASSERT_TRUE(again.sampled(QString("Game"), 0));
  again.disconnected();
  again.connected(true);
  // Only 1 ms has passed since the last report, so the reconnect must clear the time of that
  // report as well as its name.
  EXPECT_TRUE(again.sampled(QString("Game"), 1));
}

// With no delay the coroutine finishes without suspending, so a status can be sent before onReady
// returns. With a delay, idle is read after the wait, so the answer is the value at that later
// moment.
class FakeIdle final : public StatusIdleSource {
 public:
  explicit FakeIdle(base::Timers& timers) : timers_(timers) {}
  QCoro::Task<std::optional<std::int64_t>> idleMs() override {
    if (delayMs > 0)
      co_await base::delay(timers_, delayMs);
    co_return idle;
  }
  std::optional<std::int64_t> idle = 1 * kS;
  std::int64_t delayMs = 0;

 private:
  base::Timers& timers_;
};

class FakeActivity final : public ActivitySource {
 public:
  explicit FakeActivity(base::Timers& timers) : timers_(timers) {}
  QCoro::Task<std::optional<QString>> sample() override {
    if (delayMs > 0)
      co_await base::delay(timers_, delayMs);
    if (fail)
      throw std::runtime_error("scan failed");
    co_return name;
  }
  // Keeps only the flag that tells the first failure from the repeats, which is what the failure
  // test compares.
  void logSampleFailure(const std::exception&, bool first) override { failures.push_back(first); }
  // Empty stands for a sample that found nothing, which differs from a failed sample only in that
  // nothing is thrown.
  std::optional<QString> name;
  std::int64_t delayMs = 0;
  bool fail = false;
  std::vector<bool> failures;

 private:
  base::Timers& timers_;
};

struct Rig {
  base::FakeTime time;
  FakeIdle idle{time};
  FakeActivity activity{time};
  // The callbacks in make read these each time Presence asks, so a test can change them while an
  // answer is still pending.
  bool ready = true, call = false, dnd = false, share = false;
  std::uint64_t generation = 1;
  std::vector<ClientStatus> statuses;
  std::vector<ClientActivity> activities;

  // The returned object holds references to this rig's time, sources and flags, so it must go
  // before the rig does. Without an activity source there is no first sample to wait for, and away
  // can be sent as soon as the idle time allows.
  std::unique_ptr<Presence> make(bool withActivity) {
    return std::make_unique<Presence>(Presence::Deps{
        .clock = time,
        .timers = time,
        .statusesSupported = [] { return true; },
        .linkReady = [this] { return ready; },
        .inCall = [this] { return call; },
        .dnd = [this] { return dnd; },
        .shareActivity = [this] { return share; },
        .generation = [this] { return generation; },
        .send =
            [this](const ClientMsg& m) {
              if (auto s = m.as<ClientStatus>())
                statuses.push_back(*s);
              if (auto a = m.as<ClientActivity>())
                activities.push_back(*a);
              return true;
            },
        .notify = [] {},
        .idleSource = &idle,
        .activitySource = withActivity ? &activity : nullptr,
        .windowHidden = {},
    });
  }
};

TEST(Presence, ActiveUserRepeatsEveryThirtySecondsIdleUserOnlyOnChange) {
  Rig rig;
  auto p = rig.make(false);
  p->onReady(true, false);
  ASSERT_EQ(rig.statuses.size(), 1u);
  EXPECT_TRUE(rig.statuses[0].active);
  rig.time.advance(25 * kS);
  EXPECT_EQ(rig.statuses.size(), 1u);
  rig.time.advance(5 * kS);  // the first tick at 30 s
  EXPECT_EQ(rig.statuses.size(), 2u);
  rig.time.advance(30 * kS);
  EXPECT_EQ(rig.statuses.size(), 3u);

  // 200 s lies between the two limits, 120 s and 600 s, so only the active flag flips. A change
  // goes out at the next check, within 5 s, without waiting for the 30 s repeat.
  rig.idle.idle = 200 * kS;  // still online, no longer in use
  rig.time.advance(5 * kS);
  ASSERT_EQ(rig.statuses.size(), 4u);
  EXPECT_FALSE(rig.statuses.back().active);
  // Four repeat periods pass in silence, because only a user who is in use is repeated.
  rig.time.advance(120 * kS);
  EXPECT_EQ(rig.statuses.size(), 4u);
  rig.idle.idle = 600 * kS;
  rig.time.advance(5 * kS);
  ASSERT_EQ(rig.statuses.size(), 5u);
  EXPECT_EQ(rig.statuses.back().status, UserStatus::away);

  // A new ready frame forgets what was sent, so the next check sends again.
  p->onReady(true, false);
  EXPECT_EQ(rig.statuses.size(), 6u);
  p->onLinkLost();
  rig.time.advance(60 * kS);
  EXPECT_EQ(rig.statuses.size(), 6u);
  // An away user is not repeated anyway, so the unchanged count alone would not show that polling
  // has stopped; the timer state does.
  EXPECT_FALSE(p->statusTimerRunning());
}

TEST(Presence, NeverAwayBeforeTheFirstActivitySample) {
  Rig rig;
  rig.idle.idle = 900 * kS;
  // 900 s idle would mean away, but until the first sample ends after 2 s it is unknown whether an
  // activity keeps the user busy. The status sent meanwhile is therefore online.
  rig.activity.delayMs = 2 * kS;
  auto p = rig.make(true);
  p->onReady(true, false);
  ASSERT_EQ(rig.statuses.size(), 1u);
  EXPECT_EQ(rig.statuses[0].status, UserStatus::online);
  rig.time.advance(2 * kS);  // the sample finds nothing and checks again at once
  ASSERT_EQ(rig.statuses.size(), 2u);
  EXPECT_EQ(rig.statuses[1].status, UserStatus::away);
}

TEST(Presence, LateIdleAnswerAfterTheLinkWentIsDropped) {
  // Each pass breaks one condition and leaves the other intact: first the link is no longer ready,
  // then the link is ready but belongs to a newer generation. Either one alone must stop the
  // answer from being sent.
  for (const bool byGeneration : {false, true}) {
    Rig rig;
    rig.idle.delayMs = 1 * kS;
    auto p = rig.make(false);
    p->onReady(true, false);
    if (byGeneration)
      ++rig.generation;
    else
      rig.ready = false;
    rig.time.advance(1 * kS);
    EXPECT_TRUE(rig.statuses.empty()) << byGeneration;
  }
  Rig rig;
  rig.idle.delayMs = 1 * kS;
  auto p = rig.make(false);
  p->onReady(true, false);
  // The idle source and the timer outlive Presence here, so the waiting coroutine does resume and
  // must notice that its owner is gone.
  p.reset();  // the owner is gone before the answer
  rig.time.advance(1 * kS);
  EXPECT_TRUE(rig.statuses.empty());
}

TEST(Presence, SharedActivityFollowsSamplesAndTheGap) {
  Rig rig;
  rig.share = true;
  rig.activity.name = QString("Chess");
  auto p = rig.make(true);
  p->onReady(false, true);  // no statuses: sampling runs for the reporter alone
  EXPECT_TRUE(p->activityTimerRunning());
  ASSERT_EQ(rig.activities.size(), 1u);
  EXPECT_EQ(rig.activities[0].name, QString("Chess"));
  rig.activity.name.reset();
  // The next sample comes 10 s after the first, past the 9.5 s gap, so the empty name is reported
  // at once.
  rig.time.advance(10 * kS);
  ASSERT_EQ(rig.activities.size(), 2u);
  EXPECT_FALSE(rig.activities[1].name.has_value());

  rig.activity.name = QString("Go");
  // The last report was already empty and the new name has not been sampled yet, so switching off
  // sends nothing and only stops the timer.
  p->setShare(false);
  EXPECT_EQ(rig.activities.size(), 2u) << "nothing was reported, nothing to take back";
  EXPECT_FALSE(p->activityTimerRunning());
  rig.time.advance(30 * kS);
  EXPECT_EQ(rig.activities.size(), 2u);
}

TEST(Presence, FailedSamplesAreLoggedLoudlyOnceAndCountAsNothing) {
  Rig rig;
  rig.activity.fail = true;
  rig.idle.idle = 900 * kS;
  auto p = rig.make(true);
  p->onReady(true, false);
  rig.time.advance(20 * kS);
  // Samples run at 0, 10 and 20 s and all three fail; only the first is flagged as first.
  EXPECT_EQ(rig.activity.failures, (std::vector<bool>{true, false, false}));
  // A failed sample still counts as the first one, found empty, so 900 s idle may now become away
  // instead of being held at online.
  EXPECT_EQ(rig.statuses.back().status, UserStatus::away);
}

}  // namespace
}  // namespace tovrin::app
