// The lookup runner's limits, and every sound-server call when no server answers.

#include <gtest/gtest.h>

#include <condition_variable>

#include "native/src/audio/lookup.h"
#include "native/src/call_bodies.h"

namespace tovrin::native {
namespace {

// Checks how a device lookup is bounded in time and number, and how the audio calls answer without
// a sound server. run_device_lookup runs its job on another thread, gives up waiting after the
// limit, and counts unfinished jobs in the counter it is given. Four blocked jobs fill one
// counter, a fifth is refused, and releasing them frees the places again.
TEST(DeviceLookup, FourHangingLookupsTimeOutAndTheFifthIsRefusedAtOnce) {
  std::atomic<int> counter{0};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Ignores the time limit and blocks until release is set, like a device call that never answers.
  auto hang = [&]() -> base::Result<int> {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return 1;
  };
  std::vector<std::thread> callers;
  std::vector<std::string> answers(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value, and each thread writes only its own slot, so answers needs no lock
    // once the threads are joined.
    callers.emplace_back([&, i] {
      auto r = audio::run_device_lookup<int>(counter, std::chrono::milliseconds(100), hang);
      answers[static_cast<std::size_t>(i)] = r.ok() ? "ok" : r.error().message;
    });
  }
  for (auto& t : callers)
    t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a, "no answer within 100 ms (the lookup thread is left to end on its own)");
  }
  // Timing out ends only the caller's wait; the jobs still run and keep their places.
  EXPECT_EQ(counter.load(), 4);
  auto fifth = audio::run_device_lookup<int>(counter, std::chrono::milliseconds(100), hang);
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().message, "4 earlier audio device lookups are still running");
  // Another kind is not held up.
  std::atomic<int> other{0};
  auto quick = audio::run_device_lookup<int>(other, std::chrono::seconds(10), [] { return base::Result<int>(7); });
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick.value(), 7);
  {
    // Set under the mutex, so a waiter cannot check release and then miss the notification.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Waits up to about 2 seconds. The jobs use m, cv and release on this stack frame, so they have
  // to finish before the test returns.
  for (int i = 0; i < 1000 && counter.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(counter.load(), 0);
  auto again = audio::run_device_lookup<int>(counter, std::chrono::seconds(10), [] { return base::Result<int>(3); });
  EXPECT_TRUE(again.ok());
}

// The exception is caught on the lookup thread and becomes an error; left uncaught there, it would
// end the program.
TEST(DeviceLookup, AJobThatThrowsReadsAsPanicked) {
  std::atomic<int> counter{0};
  auto r = audio::run_device_lookup<int>(counter, std::chrono::seconds(10),
                                         []() -> base::Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the audio device thread panicked");
}

// Run with PULSE_SERVER naming a socket that does not exist.
TEST(NoSoundServer, EveryCallAnswersNoDeviceWithoutHanging) {
  // Questions about defaults and lists succeed with an empty answer, while calls that need a
  // device fail.
  auto in = calls::audio_default_input();
  ASSERT_TRUE(in.ok()) << in.error().message;
  EXPECT_EQ(in.value(), std::nullopt);
  auto out = calls::audio_default_output();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), std::nullopt);
  auto mics = calls::capture_endpoints();
  ASSERT_TRUE(mics.ok());
  EXPECT_TRUE(mics.value().empty());
  auto snap = calls::audio_sessions_snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap.value().empty());
  auto state = calls::endpoint_state("virtual_mic", true);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message.rfind("no such device", 0), 0u) << state.error().message;
  EXPECT_FALSE(calls::endpoint_set_volume("virtual_mic", 0.5f).ok());
  auto tone = calls::test_tone_play(std::nullopt, std::nullopt, std::vector<std::int16_t>(480), 48000);
  ASSERT_FALSE(tone.ok());
  EXPECT_EQ(tone.error().message, "No speaker to play on.");
  EXPECT_TRUE(calls::mic_probe_read().empty());
  auto probe = calls::mic_probe_start({}, true);
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(probe.value().empty());
  calls::mic_probe_stop();
  // The rate is checked before the speaker: there is none here either, yet the message is about
  // the rate.
  auto zero = calls::test_tone_play(std::nullopt, std::nullopt, std::vector<std::int16_t>(48000), 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "The test sound has no sample rate.");
}

}  // namespace
}  // namespace tovrin::native
