/*
 * Checks the timers, mostly on a clock that moves only when the test says so, and once on the real
 * Qt event loop. With FakeTime a test starts timers, calls advance() and looks at what has run by
 * the time it returns, so nothing really waits. Timer, which holds one wait at a time, and
 * delay(), which suspends a coroutine, are tested on top of the same timer interface. A further
 * implementation that ignores cancel() shows how Timer copes with callbacks that come too late.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <coroutine>
#include <string>
#include <vector>

#include "base/fake_time.h"
#include "base/qt/qt_time.h"
#include "base/timer.h"
#include "base/timer_await.h"

using tovrin::base::FakeTime;

TEST(FakeTime, FiresDueTimersInOrderWithTheClockAtTheirDueTime) {
  FakeTime time(5'000, 100);
  std::vector<std::string> fired;
  time.start(30, [&] { fired.push_back("b@" + std::to_string(time.monotonic_ms())); });
  time.start(10, [&] { fired.push_back("a@" + std::to_string(time.monotonic_ms())); });
  const auto cancelled = time.start(20, [&] { fired.push_back("cancelled"); });
  time.start(30, [&] { fired.push_back("c@" + std::to_string(time.monotonic_ms())); });
  time.cancel(cancelled);

  time.advance(9);
  EXPECT_TRUE(fired.empty());
  // One step passes all the due times, yet each callback sees the clock at its own: 100 + 10 gives
  // 110, not the final 209. Timers due together run in the order they were started, so b comes
  // before c.
  time.advance(100);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@110", "b@130", "c@130"}));
  EXPECT_EQ(time.monotonic_ms(), 209);
  EXPECT_EQ(time.now_ms(), 5'109);
  EXPECT_EQ(time.pending(), 0u);
}

TEST(FakeTime, RepeatingTimersAndTimersStartedInsideCallbacks) {
  FakeTime time;
  int ticks = 0;
  int chained = 0;
  const auto id = time.start_repeating(100, [&] {
    ++ticks;
    if (ticks == 2) {
      // Started from inside a callback at 200 ms with no delay, this still has to run within the
      // same advance().
      time.start(0, [&] { ++chained; });
    }
  });
  // Covers the firings at 100, 200 and 300 ms. The next one would be due at 400.
  time.advance(350);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(chained, 1);
  time.cancel(id);
  time.advance(1000);
  EXPECT_EQ(ticks, 3);
}

TEST(FakeTime, WallClockJumpsDoNotMoveMonotonicTime) {
  FakeTime time(1'000, 50);
  // A wall clock set to a negative time must neither disturb the monotonic clock nor delay the
  // timer, and it then moves on from its new value.
  time.set_wall_ms(-86'400'000);
  EXPECT_EQ(time.monotonic_ms(), 50);
  int fired = 0;
  time.start(10, [&] { ++fired; });
  time.advance(10);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(time.now_ms(), -86'400'000 + 10);
}

namespace {

// Minimal coroutine type so the awaiter can be tested without an event loop library.
struct Detached {
  // Nothing suspends at the start, so the body runs up to its first co_await within the call
  // itself. Nothing suspends at the end either, so the frame frees itself, which it must, as
  // Detached keeps no handle to destroy it with.
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// The frame holds only references to `timers` and `marks`, so both have to outlive the last
// resume.
Detached waitThenMark(tovrin::base::Timers& timers, std::vector<int>& marks) {
  marks.push_back(1);
  co_await tovrin::base::delay(timers, 1000);
  marks.push_back(2);
  co_await tovrin::base::delay(timers, 500);
  marks.push_back(3);
}

}  // namespace

TEST(FakeTime, DelayAwaiterResumesOnlyWhenFakeTimeMoves) {
  FakeTime time;
  std::vector<int> marks;
  waitThenMark(time, marks);
  EXPECT_EQ(marks, std::vector<int>{1});
  time.advance(999);
  EXPECT_EQ(marks, std::vector<int>{1});
  time.advance(1);
  EXPECT_EQ(marks, (std::vector<int>{1, 2}));
  time.advance(500);
  EXPECT_EQ(marks, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, ArmingReplacesThePendingWaitAndACallbackMayArmAgain) {
  FakeTime time;
  std::vector<std::string> fired;
  tovrin::base::Timer timer(time);
  timer.start(100, [&] { fired.push_back("first"); });
  // Replaces the wait of 100 ms, so "first" must never run and a single timer is left pending.
  timer.start(50, [&] {
    // The timer already counts as idle while its one-shot callback runs, which is what lets the
    // callback arm it again.
    fired.push_back(timer.running() ? "second while running" : "second");
    timer.start(30, [&] { fired.push_back("again@" + std::to_string(time.monotonic_ms())); });
  });
  EXPECT_TRUE(timer.running());
  EXPECT_EQ(time.pending(), 1u);
  time.advance(1000);
  // The monotonic clock of a default FakeTime starts at 1,000,000. The second wait ends 50 ms
  // later and the one armed inside it after another 30, hence 1000080.
  EXPECT_EQ(fired, (std::vector<std::string>{"second", "again@1000080"}));
  EXPECT_FALSE(timer.running());
  EXPECT_EQ(time.pending(), 0u);
}

TEST(Timer, RepeatsUntilCancelledAndStopsWhenTheOwnerGoes) {
  FakeTime time;
  int ticks = 0;
  int after = 0;
  {
    tovrin::base::Timer timer(time);
    timer.start_repeating(100, [&] {
      if (++ticks == 3) {
        // Arming from within the repeating callback ends the repetition: after the third tick at
        // 300 ms only this wait, due at 310, remains.
        timer.start(10, [&] { ++after; });
      }
    });
    // Stops between 300 and 310 ms, while the one-shot is still pending.
    time.advance(305);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(timer.running());
    EXPECT_EQ(time.pending(), 1u);
    // Replaces the one-shot before it is due. The end of the block then destroys the timer and
    // this wait with it, so neither callback runs below.
    timer.start_repeating(100, [&] { ++ticks; });
  }
  time.advance(1000);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(time.pending(), 0u);
}

namespace {

// Timers whose cancel comes too late: every started callback still runs, as a platform timer's
// already queued firing would.
class LateCancelTimers final : public tovrin::base::Timers {
 public:
  tovrin::base::TimerId start(std::int64_t, std::function<void()> callback) override {
    callbacks.push_back(std::move(callback));
    // The size after the push serves as the id, so ids start at 1.
    return callbacks.size();
  }
  tovrin::base::TimerId start_repeating(std::int64_t ms, std::function<void()> callback) override {
    return start(ms, std::move(callback));
  }
  void cancel(tovrin::base::TimerId) override {}
  std::vector<std::function<void()>> callbacks;
};

}  // namespace

TEST(Timer, ACallbackOfAnEarlierArmingNeverRuns) {
  LateCancelTimers timers;
  std::vector<std::string> fired;
  tovrin::base::Timer timer(timers);
  timer.start(10, [&] { fired.push_back("replaced"); });
  timer.start_repeating(10, [&] { fired.push_back("cancelled"); });
  timer.cancel();
  timer.start(10, [&] { fired.push_back("current"); });
  // Runs all three callbacks, although the first was replaced and the second cancelled. As
  // cancel() does nothing here, Timer itself has to recognise the outdated ones and ignore them.
  for (const auto& callback : timers.callbacks) {
    callback();
  }
  EXPECT_EQ(fired, std::vector<std::string>{"current"});
  EXPECT_FALSE(timer.running());
}

TEST(QtTimers, FireOnTheEventLoopAndCancelledOnesDoNot) {
  // QCoreApplication keeps a reference to the count, so it needs a variable that outlives the
  // application object.
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  tovrin::base::QtTimers timers;
  tovrin::base::QtClock clock;
  std::vector<std::string> fired;
  const auto start = clock.monotonic_ms();
  timers.start(5, [&] { fired.push_back("one-shot"); });
  const auto cancelled = timers.start(1, [&] { fired.push_back("cancelled"); });
  timers.cancel(cancelled);
  int repeats = 0;
  // Declared ahead of the call so that the callback can capture it and cancel its own timer on the
  // third run.
  tovrin::base::TimerId rep = 0;
  rep = timers.start_repeating(2, [&] {
    if (++repeats == 3) {
      timers.cancel(rep);
    }
  });
  QEventLoop loop;
  // Ends the loop long after the 5 ms one-shot and three repeats of 2 ms are due, so an extra
  // repeat or the cancelled timer would have had time to show up.
  timers.start(60, [&] { loop.quit(); });
  QTimer::singleShot(10'000, &loop, &QEventLoop::quit);  // a hang shows as a failure, not a stuck test
  loop.exec();
  EXPECT_EQ(fired, std::vector<std::string>{"one-shot"});
  EXPECT_EQ(repeats, 3);
  EXPECT_GE(clock.monotonic_ms() - start, 60);
  // Fired one-shots, the cancelled timer and the repeating one that cancelled itself must all have
  // been removed.
  EXPECT_EQ(timers.pending(), 0u);
  // The bound rules out a clock that counts seconds or starts from zero at launch.
  EXPECT_GT(clock.now_ms(), 1'600'000'000'000);
}
