/*
 * Checks the steps taken when the app quits and the muting of the microphone while the screen is
 * locked. A quit collects its parts once, closes voice and streams together under a 3000 ms limit,
 * gives the detailed log a limit of its own, and then ends the outbox and closes the link; every
 * caller waits for that same run. The screen lock mutes only a microphone in a call and undoes
 * only its own mute. Fake time makes the limits exact.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/controller/quit_sequence.h"
#include "app/controller/screen_lock_mute.h"
#include "app/tests/controller/log_lines.h"
#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

constexpr std::int64_t kHour = 3'600'000;

QCoro::Task<void> waitFor(base::Timers& timers, std::int64_t ms) {
  co_await base::delay(timers, ms);
}

// The unreachable co_return makes this a coroutine. Without it the exception would be thrown by
// the call itself instead of reaching whoever awaits the task.
QCoro::Task<void> failNow() {
  throw std::runtime_error("no");
  co_return;
}

// The tests drop the returned task: a QCoro task starts at once and keeps running without its
// handle, so finished has to outlive the quit.
QCoro::Task<void> awaitQuit(QuitSequence& quit, int& finished) {
  co_await quit.shutdown();
  ++finished;
}

struct QuitRig {
  base::FakeTime time;
  testing::LogLines log;
  int takes = 0, voiceCloses = 0, outboxEnds = 0, linkCloses = 0;
  std::int64_t voiceMs = 0;
  std::int64_t logsMs = -1;  // -1: no detailed logs
  bool streamsFail = false;

  QuitParts take() {
    ++takes;
    QuitParts p;
    p.closeVoice = [this] {
      ++voiceCloses;
      return waitFor(time, voiceMs);
    };
    p.closeStreams = [this] { return streamsFail ? failNow() : waitFor(time, 10); };
    // Left empty unless a duration is set, which makes the quit go straight from the closes to the
    // outbox.
    if (logsMs >= 0)
      p.detailedLogsExit = [this] { return waitFor(time, logsMs); };
    p.endOutbox = [this] { ++outboxEnds; };
    p.closeLink = [this] {
      ++linkCloses;
      return waitFor(time, 0);
    };
    return p;
  }
};

TEST(QuitSequence, TwoCallersShareOneQuit) {
  QuitRig rig;
  rig.voiceMs = 500;
  QuitSequence quit(rig.time, [&] { return rig.take(); });
  int finished = 0;
  awaitQuit(quit, finished);
  awaitQuit(quit, finished);
  EXPECT_EQ(finished, 0);
  // Voice takes 500 ms and the streams 10 ms; they run side by side, so 500 ms covers both.
  rig.time.advance(500);
  // Closing the link ends through a zero delay that is only set up during the advance, so whatever
  // is now due is run once more.
  rig.time.run_due();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(rig.takes, 1);
  EXPECT_EQ(rig.voiceCloses, 1);
  EXPECT_EQ(rig.outboxEnds, 1);
  EXPECT_EQ(rig.linkCloses, 1);
  EXPECT_EQ(rig.log.count("app: voice and streams did not close within 3000 ms; quitting anyway"), 0);
  awaitQuit(quit, finished);  // after the end: done at once
  EXPECT_EQ(finished, 3);
}

TEST(QuitSequence, HangingVoiceCloseCostsThreeSecondsFailingStreamsAreLogged) {
  QuitRig rig;
  rig.voiceMs = kHour;
  rig.streamsFail = true;
  rig.logsMs = kHour;
  QuitSequence quit(rig.time, [&] { return rig.take(); });
  int finished = 0;
  awaitQuit(quit, finished);
  // The failure is logged at once, but it does not cut short the wait for voice, which still gets
  // its full limit.
  EXPECT_EQ(rig.log.count("app: streams close failed: runtime_error"), 1);
  rig.time.advance(2'999);
  EXPECT_EQ(rig.outboxEnds, 0);
  rig.time.advance(1);
  EXPECT_EQ(rig.log.count("app: voice and streams did not close within 3000 ms; quitting anyway"), 1);
  EXPECT_EQ(rig.outboxEnds, 0) << "the detailed log step comes first";
  // The log step would take an hour and is cut off after its own 3000 ms, so the outbox ends 6000
  // ms after the quit began.
  rig.time.advance(3'000);
  rig.time.run_due();
  EXPECT_EQ(rig.log.count("app: detailed log not sent at exit: TimeoutFailure"), 1);
  EXPECT_EQ(rig.outboxEnds, 1);
  EXPECT_EQ(rig.linkCloses, 1);
  EXPECT_EQ(finished, 1);
  rig.time.advance(kHour);  // the hanging closes end late and change nothing
  EXPECT_EQ(rig.outboxEnds, 1);
}

class FakeMic final : public LockMicrophone {
 public:
  bool inCall() const override { return call; }
  bool muted() const override { return isMuted; }
  bool deafened() const override { return deaf; }
  void setMuted(bool m) override { isMuted = m; }
  bool call = true, isMuted = false, deaf = false;
};

TEST(ScreenLockMute, LockTable) {
  // Unlocking unmutes only what the lock muted. A user who was already muted stays muted, and so
  // does one who deafened during the lock, since unmuting would go against that choice.
  const struct {
    const char* name;
    bool setting, call, mutedBefore, deafenDuringLock, mutedDuringLock, mutedAfter;
  } cases[] = {
      {"in a call", true, true, false, false, true, false},
      {"setting off", false, true, false, false, false, false},
      {"not in a call", true, false, false, false, false, false},
      {"muted by the user before", true, true, true, false, true, true},
      {"deafened during the lock", true, true, false, true, true, true},
  };
  for (const auto& c : cases) {
    FakeMic mic;
    mic.call = c.call;
    mic.isMuted = c.mutedBefore;
    // The microphone is looked up through a callback on each event rather than kept, because the
    // call can end between lock and unlock.
    ScreenLockMute lock([&] { return c.setting; }, [&] { return &mic; });
    lock.onScreenLock(true);
    EXPECT_EQ(mic.isMuted, c.mutedDuringLock) << c.name;
    if (c.deafenDuringLock)
      mic.deaf = true;
    lock.onScreenLock(false);
    EXPECT_EQ(mic.isMuted, c.mutedAfter) << c.name;
    EXPECT_FALSE(lock.mutedByLock()) << c.name;
  }
  // The call ended during the lock: the unlock finds no microphone and does nothing.
  FakeMic mic;
  LockMicrophone* current = &mic;
  ScreenLockMute lock([] { return true; }, [&] { return current; });
  lock.onScreenLock(true);
  current = nullptr;
  lock.onScreenLock(false);
  // The memory of the mute is cleared even with no microphone to unmute; otherwise a later unlock
  // could unmute a different call.
  EXPECT_FALSE(lock.mutedByLock());
}

}  // namespace
}  // namespace tovrin::app
