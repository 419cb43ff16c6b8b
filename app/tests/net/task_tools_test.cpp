#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/net/task_tools.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

struct Refusal : std::runtime_error {
  Refusal() : std::runtime_error("refused") {}
};

// A task that ends when its completion does: stands for a reply that comes later on the loop.
QCoro::Task<int> replyOf(base::Completion<int> reply) {
  const int value = co_await reply;
  co_return value;
}

QCoro::Task<void> record(QCoro::Task<int> task, std::vector<std::string>& out) {
  try {
    const int value = co_await std::move(task);
    out.push_back("value " + std::to_string(value));
  } catch (const TimeoutFailure&) {
    out.push_back("timeout");
  } catch (const Refusal&) {
    out.push_back("refused");
  }
}

// Callbacks first, then the waiters in the order they came; a second completion changes
// nothing; a waiter that comes after the end resumes at once with the same value.
TEST(Completion, ResumesEveryWaiterOnceWithTheFirstResult) {
  base::Completion<int> reply;
  std::vector<std::string> seen;
  reply.onDone([&](const base::Caught<int>& r) { seen.push_back("callback " + std::to_string(r.value())); });
  record(replyOf(reply), seen);
  record(replyOf(reply), seen);
  EXPECT_TRUE(seen.empty());
  reply.complete(7);
  reply.complete(8);
  reply.fail(std::make_exception_ptr(Refusal()));
  record(replyOf(reply), seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"callback 7", "value 7", "value 7", "value 7"}));
}

TEST(Completion, ThrowsItsFailureIntoEachWaiter) {
  base::Completion<int> reply;
  std::vector<std::string> seen;
  record(replyOf(reply), seen);
  reply.fail(std::make_exception_ptr(Refusal()));
  record(replyOf(reply), seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"refused", "refused"}));
  EXPECT_FALSE(reply.result().ok());
}

QCoro::Task<void> boundedWait(base::Completion<> done, base::Timers& timers, std::int64_t ms,
                              std::vector<std::string>& out) {
  auto wait = done.within(timers, ms);
  const bool inTime = co_await wait;
  out.push_back(inTime ? "in time" : "late");
}

// The bound is the injected timers': the wait ends at the first of completion and deadline, once,
// and leaves no timer behind when the completion wins.
TEST(Completion, BoundedWaitEndsAtTheFirstOfCompletionAndDeadline) {
  struct Case {
    std::int64_t completeAtMs;  // -1: never
    std::string outcome;
  };
  const Case cases[] = {{0, "in time"}, {50, "in time"}, {100, "late"}, {-1, "late"}};
  for (const Case& c : cases) {
    base::FakeTime time;
    base::Completion<> done;
    std::vector<std::string> seen;
    if (c.completeAtMs == 0)
      done.complete();
    boundedWait(done, time, 100, seen);
    if (c.completeAtMs > 0) {
      time.advance(c.completeAtMs);
      done.complete();
      // The timer was cancelled when the completion came first.
      if (c.completeAtMs < 100) {
        EXPECT_EQ(time.pending(), 0u);
      }
    }
    time.advance(200);
    done.complete();
    EXPECT_EQ(seen, std::vector<std::string>{c.outcome}) << c.completeAtMs;
  }
}

TEST(AwaitWithin, GivesTheResultOrATimeoutAndLetsALateTaskRunOn) {
  struct Case {
    std::int64_t replyAtMs;
    bool refuse;
    std::string outcome;
  };
  const Case cases[] = {{10, false, "value 3"}, {10, true, "refused"}, {150, false, "timeout"}};
  for (const Case& c : cases) {
    base::FakeTime time;
    base::Completion<int> reply;
    std::vector<std::string> seen;
    record(awaitWithin<int>(time, 100, replyOf(reply)), seen);
    time.advance(c.replyAtMs);
    if (c.refuse)
      reply.fail(std::make_exception_ptr(Refusal()));
    else
      reply.complete(3);
    time.advance(200);
    EXPECT_EQ(seen, std::vector<std::string>{c.outcome}) << c.replyAtMs;
  }
}

QCoro::Task<void> failingVoid() {
  throw Refusal();
  co_return;
}

QCoro::Task<void> catchInto(std::vector<std::string>& out) {
  auto task = caught<void>(failingVoid());
  const base::Caught<void> result = co_await std::move(task);
  out.push_back(result.ok() ? "ok" : "caught");
  try {
    result.get();
  } catch (const Refusal&) {
    out.push_back("thrown again");
  }
}

QCoro::Task<int> doubled(int n) {
  if (n < 0)
    throw Refusal();
  co_return 2 * n;
}

QCoro::Task<void> callInto(std::function<QCoro::Task<int>(int)> call, int n, std::vector<std::string>& out) {
  auto calling = caughtCall(std::move(call), n);
  const base::Caught<int> result = co_await std::move(calling);
  out.push_back(result.ok() ? "value " + std::to_string(result.value()) : "caught");
}

// A call that throws before it has a task fails the same way as one whose task throws; an empty
// call is a failure, not a crash.
TEST(Caught, TakesWhatACallThrowsBeforeItsTaskAsItsFailure) {
  const std::function<QCoro::Task<int>(int)> throwsFirst = [](int n) -> QCoro::Task<int> {
    if (n < 0)
      throw Refusal();
    return doubled(n);
  };
  std::vector<std::string> seen;
  callInto(throwsFirst, 3, seen);
  callInto(throwsFirst, -1, seen);
  callInto(doubled, -1, seen);
  callInto({}, 1, seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"value 6", "caught", "caught", "caught"}));
}

TEST(Caught, HoldsWhatTheTaskThrewUntilAskedForTheValue) {
  std::vector<std::string> seen;
  catchInto(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"caught", "thrown again"}));
  base::Completion<int> reply;
  const base::Completion<int> shared = completionOf<int>(replyOf(reply));
  EXPECT_FALSE(shared.done());
  reply.complete(4);
  ASSERT_TRUE(shared.done());
  EXPECT_EQ(shared.result().get(), 4);
}

}  // namespace
}  // namespace tovrin::app
