/*
 * Checks what AudioDefaults returns and logs when a default device cannot be read, is looked up by
 * the caller or takes too long. The openers point at a library path that does not exist, so no
 * real device is involved, and time moves only when a test advances the fake clock. Lines records
 * what is logged under "audio-default", while Gate holds a suspended lookup that the test can
 * resume after the time limit.
 */
#include <gtest/gtest.h>

#include <coroutine>
#include <mutex>

#include "app/diag/logger.h"
#include "app/platform/audio_default.h"
#include "app/platform/native_openers.h"
#include "app/tests/bridge/run_task.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::run;

// Keeps level and text as one pair so a test can compare both in a single step. The listener
// captures this and is cancelled in the destructor before the members go.
class Lines {
 public:
  Lines() {
    LogRoot::instance().setLevel(LogLevel::fine);
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      if (r.loggerName == QLatin1String("audio-default")) {
        std::lock_guard lock(mutex_);
        lines_.push_back({r.level, r.message});
      }
    });
  }
  ~Lines() { LogRoot::instance().cancel(id_); }
  std::vector<std::pair<LogLevel, QString>> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  LogRoot::Subscription id_;
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, QString>> lines_;
};

// A lookup that answers only when the test says so. The awaiter is a trivial temporary that
// points at the gate (GCC 12 may copy an awaited lvalue).
struct Gate {
  // Null until a lookup has reached its co_await, so a set handle also proves that the lookup was
  // started.
  std::coroutine_handle<> waiting;
};
struct GateAwaiter {
  Gate* gate;
  // Not ready, so the coroutine is always suspended and await_suspend() gets its handle.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { gate->waiting = h; }
  void await_resume() const noexcept {}
};

// Keeps only the pointer, so the gate has to outlive the suspended lookup.
QCoro::Task<std::optional<QString>> late(Gate* gate) {
  co_await GateAwaiter{gate};
  co_return QStringLiteral("too-late");
}

QCoro::Task<std::optional<QString>> at(QString id) {
  co_return id;
}

QCoro::Task<std::optional<QString>> none() {
  co_return std::nullopt;
}

// The outer optional tells whether an answer has come at all, the inner one whether it names a
// device: an empty out means still waiting, an out holding nullopt means answered with none. The
// variable behind out must outlive the task.
QCoro::Task<void> capture(QCoro::Task<std::optional<QString>> task, std::optional<std::optional<QString>>& out) {
  std::optional<QString> value = co_await std::move(task);
  out = value;
}

// The second failure concerns the other device and is still told at fine, so microphone and
// playback share one "first failure".
TEST(AudioDefaults, WithoutTheLibraryTheFirstFailureIsToldAtInfoAndLaterOnesAtFine) {
  Lines lines;
  NativeOpeners missing(Capabilities::current(), QStringLiteral("/nonexistent/libtovrin_app_native.so"));
  base::FakeTime time;
  AudioDefaults defaults(missing, time);
  EXPECT_EQ(run(defaults.defaultInputDevice()), std::nullopt);
  EXPECT_EQ(run(defaults.defaultOutputDevice()), std::nullopt);
  const auto all = lines.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::make_pair(LogLevel::info, QStringLiteral("default microphone not read: no native library "
                                                                  "(libwebrtc picks the device; further failures at "
                                                                  "fine)")));
  EXPECT_EQ(all[1],
            std::make_pair(LogLevel::fine, QStringLiteral("default playback device not read: no native library")));
  // Unlike the two device lookups, which answer with none, a snapshot without the library throws.
  EXPECT_THROW(run(defaults.mixerSnapshot()), NativeStateError);
}

TEST(AudioDefaults, AGivenLookupIsCutAtTwoSeconds) {
  Lines lines;
  NativeOpeners missing(Capabilities::current(), QStringLiteral("/nonexistent/libtovrin_app_native.so"));
  base::FakeTime time;
  AudioDefaults defaults(missing, time);
  EXPECT_EQ(run(defaults.defaultInputDevice([] { return at(QStringLiteral("alsa_input.usb")); })),
            QStringLiteral("alsa_input.usb"));
  // A lookup that finds nothing is logged at fine as "none" and does not count as a failure: the
  // timeout further down is still the first one and goes out at info.
  EXPECT_EQ(run(defaults.defaultOutputDevice([] { return none(); })), std::nullopt);

  Gate gate;
  std::optional<std::optional<QString>> answer;
  auto waiting = capture(defaults.defaultInputDevice([&gate] { return late(&gate); }), answer);
  // 1999 ms leaves the question open and one more millisecond makes 2000, so the limit is met
  // exactly.
  time.advance(1999);
  EXPECT_FALSE(answer);
  time.advance(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  ASSERT_TRUE(gate.waiting);
  gate.waiting.resume();  // the late answer is dropped
  EXPECT_EQ(*answer, std::nullopt);
  const auto all = lines.all();
  // Still two lines: neither the successful lookup at the top nor the dropped late answer logs
  // anything here.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::make_pair(LogLevel::fine, QStringLiteral("default playback device: none")));
  EXPECT_EQ(all.back(), std::make_pair(LogLevel::info, QStringLiteral("default microphone not read: timeout (libwebrtc "
                                                                      "picks the device; further failures at fine)")));
}

}  // namespace
}  // namespace tovrin::app
