// The outbox's per-item waits on fake time.
#include <gtest/gtest.h>

#include <QStringList>

#include <memory>

#include "app/outbox/outbox_waits.h"
#include "app/outbox/send_outbox.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using Kind = OutboxWaits::Kind;

std::shared_ptr<OutboxItem> item(int n) {
  auto it = std::make_shared<OutboxItem>();
  it->n = n;
  return it;
}

TEST(OutboxWaits, StoppingTheWaitsOfAWriteLeavesTheLimitAndTheRetry) {
  base::FakeTime time;
  OutboxWaits waits(time);
  const auto a = item(1);
  const auto b = item(2);
  QStringList fired;
  auto note = [&](const char* what) {
    // `what` is copied because it is a parameter of `note` and gone by the time a wait fires;
    // `fired` outlives the waits and is taken by reference.
    return [&fired, what](const std::shared_ptr<OutboxItem>& it) {
      fired << QStringLiteral("%1 %2").arg(it->n).arg(what);
    };
  };
  for (const auto& it : {a, b}) {
    waits.arm(Kind::slow, 10, it, note("slow"));
    waits.arm(Kind::receipt, 20, it, note("receipt"));
    waits.arm(Kind::giveUp, 30, it, note("giveUp"));
    waits.arm(Kind::retry, 40, it, note("retry"));
  }
  // Arming a kind again replaces its pending wait.
  waits.arm(Kind::slow, 5, b, note("slow again"));
  // Stops only slow and receipt for item 1. Its giveUp at 30 and retry at 40 still fire.
  waits.stopSending(*a);
  waits.stop(*b, Kind::retry);
  time.advance(100);
  EXPECT_EQ(fired, (QStringList{"2 slow again", "2 receipt", "1 giveUp", "2 giveUp", "1 retry"}));
  EXPECT_EQ(time.pending(), 0u);
}

TEST(OutboxWaits, AStepThatArmsItsOwnKindAgainKeepsTheNewWaitStoppable) {
  base::FakeTime time;
  OutboxWaits waits(time);
  const auto a = item(1);
  int runs = 0;
  // The step refers to itself so that it can arm its own kind again while it runs.
  OutboxWaits::Step step = [&](const std::shared_ptr<OutboxItem>& it) {
    ++runs;
    waits.arm(Kind::retry, 10, it, step);
  };
  waits.arm(Kind::retry, 10, a, step);
  time.advance(10);
  ASSERT_EQ(runs, 1);
  // If the entry were cleared after the step instead of before it, the wait armed inside would be
  // lost here and fire at 20.
  waits.stopAll(*a);
  time.advance(100);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(time.pending(), 0u);
}

TEST(OutboxWaits, NoStepRunsForAnItemThatIsGoneOrAfterTheWaitsAre) {
  base::FakeTime time;
  int runs = 0;
  auto count = [&](const std::shared_ptr<OutboxItem>&) { ++runs; };
  {
    OutboxWaits waits(time);
    auto gone = item(1);
    waits.arm(Kind::giveUp, 10, gone, count);
    // The waits must not keep an item alive: this drops the last reference, and the step is then
    // skipped.
    gone.reset();
    time.advance(10);
    EXPECT_EQ(runs, 0);
    waits.arm(Kind::giveUp, 10, item(2), count);
    const auto kept = item(3);
    waits.arm(Kind::receipt, 10, kept, count);
  }
  // The block ended with waits still armed, and their timers have to go with them.
  EXPECT_EQ(time.pending(), 0u);
  time.advance(100);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace tovrin::app
