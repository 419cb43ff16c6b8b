/*
 * Checks idle-time sources fed by injected callables and a fake clock, and the phone adapters as
 * they answer on a desktop. Idle time is polled through idleMs(); a source that has to ask must
 * first be awaited with read(), whose outcome idleMs() then repeats. LogLines captures the
 * warnings of one logger, so the tests also pin how often a failure is reported.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/platform/idle_sources.h"
#include "app/platform/phone_adapters.h"
#include "app/tests/bridge/run_task.h"
#include "app/tests/platform/log_lines.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

TEST(IdleSources, NativeIdleSaturatesAndLogsOneFailure) {
  std::optional<std::uint64_t> answer = 1234;
  bool fail = false;
  NativeIdleSource idle([&]() -> std::optional<std::uint64_t> {
    if (fail) {
      throw std::runtime_error("native library not loaded");
    }
    return answer;
  });
  test::LogLines log(QStringLiteral("idle"));
  EXPECT_EQ(idle.idleMs(), 1234);
  answer = std::numeric_limits<std::uint64_t>::max();
  // The callable counts in unsigned 64 bits but the answer is signed, so the largest value must
  // clamp; a plain cast would turn it into -1.
  EXPECT_EQ(idle.idleMs(), std::numeric_limits<std::int64_t>::max());
  answer.reset();
  EXPECT_EQ(idle.idleMs(), std::nullopt);
  fail = true;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(idle.idleMs(), std::nullopt);
  }
  EXPECT_EQ(log.lines, std::vector<QString>{QStringLiteral("WARNING idle time not read: runtime_error")});
}

TEST(IdleSources, AnAskingSourceReadsTheLibraryAndAFailureReadsNone) {
  enum class Answer { value, throwAtCall, throwInTask };
  Answer how = Answer::value;
  std::uint64_t ms = 4200;
  NativeIdleSource idle(NativeIdleSource::AskInputIdleMillis([&]() -> QCoro::Task<std::optional<std::uint64_t>> {
    if (how == Answer::throwAtCall) {
      throw std::logic_error("not bound");
    }
    // The state goes in as parameters, which are copied into the coroutine frame. Captures would
    // die with this temporary lambda when the return statement ends.
    return [](Answer how, std::uint64_t ms) -> QCoro::Task<std::optional<std::uint64_t>> {
      if (how == Answer::throwInTask) {
        throw std::runtime_error("no X display");
      }
      co_return ms;
    }(how, ms);
  }));
  test::LogLines log(QStringLiteral("idle"));
  EXPECT_EQ(idle.idleMs(), std::nullopt) << "nothing read yet";
  EXPECT_EQ(testing::run(idle.read()), 4200);
  EXPECT_EQ(idle.idleMs(), 4200) << "the last answer";
  for (Answer failing : {Answer::throwAtCall, Answer::throwInTask}) {
    how = failing;
    EXPECT_EQ(testing::run(idle.read()), std::nullopt);
    EXPECT_EQ(idle.idleMs(), std::nullopt);
  }
  // Both failures went through one source, so just the first, the logic_error at the call, is
  // logged; the runtime_error from the task adds no line.
  EXPECT_EQ(log.lines, std::vector<QString>{QStringLiteral("WARNING idle time not read: logic_error")});
  how = Answer::value;
  ms = 10;
  EXPECT_EQ(testing::run(idle.read()), 10);
}

TEST(IdleSources, InputWhileHiddenDoesNotCountAndShowingDoes) {
  base::FakeTime time;
  AppInputIdle idle(time);
  time.advance(60'000);
  EXPECT_EQ(idle.idleMs(), 60'000);
  idle.offScreen(true);  // hidden at 10:00
  time.advance(120'000);
  idle.noteInput();
  // 60 s before hiding plus 120 s hidden: the input noted while hidden did not restart the count.
  EXPECT_EQ(idle.idleMs(), 180'000);
  time.advance(180'000);
  idle.offScreen(false);  // shown at 10:05
  // Being shown counts as input in itself, so the 360 s gathered by now fall to 0.
  EXPECT_EQ(idle.idleMs(), 0);
  time.advance(1000);
  idle.offScreen(false);  // no change: not counted as input
  EXPECT_EQ(idle.idleMs(), 1000);
  idle.noteInput();
  EXPECT_EQ(idle.idleMs(), 0);
}

TEST(PhoneAdapters, TheDesktopAnswersAndBackToBackground) {
  EXPECT_FALSE(Fullscreen().supported());
  EXPECT_FALSE(PictureInPicture().active());

  int moves = 0;
  bool moveWorks = true;
  MoveToBackCall move = [&]() -> QCoro::Task<bool> {
    ++moves;
    co_return moveWorks;
  };
  int popped = 0;
  bool viewerOpen = true;
  auto pop = [&] {
    if (!viewerOpen) {
      return false;
    }
    viewerOpen = false;
    ++popped;
    return true;
  };
  EXPECT_FALSE(BackToBackground(false, move, pop).onBack());  // the views get the key
  EXPECT_EQ(popped + moves, 0);

  BackToBackground back(true, move, pop);
  test::LogLines log(QStringLiteral("back"));
  EXPECT_TRUE(back.onBack());
  EXPECT_EQ(popped, 1);
  EXPECT_EQ(moves, 0);
  // The viewer closed on the first press, so pop now returns false and the move is tried.
  EXPECT_TRUE(back.onBack());
  EXPECT_EQ(moves, 1);
  moveWorks = false;
  // A refused move still consumes the key; the refusal shows up as a warning only.
  EXPECT_TRUE(back.onBack());
  EXPECT_EQ(log.lines, std::vector<QString>{QStringLiteral("WARNING not moved to the background: PlatformException")});
}

}  // namespace
}  // namespace tovrin::app
