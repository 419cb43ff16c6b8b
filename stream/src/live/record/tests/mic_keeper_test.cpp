/*
 * Steps a microphone keeper through loss, retry and stop with fake microphones. Most cases call
 * pass() directly with invented times, so no test waits for real seconds; the last two go through
 * start_mic_keeper and a thread handle. The fakes count their stops in an int owned by the test,
 * which outlives them, so the count can still be read after the keeper has destroyed a microphone.
 * A re-opened microphone shows up as a message on the control channel.
 */
#include "stream/src/live/record/mic_keeper.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <system_error>

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

struct FakeMic final : MicHandle {
  explicit FakeMic(int* stops) : stops(stops) {}
  // A stopped microphone no longer reports an end, so a stop that was asked for cannot look like a
  // loss.
  bool ended() const override { return lost && !stopped; }
  void stop() override {
    stopped = true;
    ++*stops;
  }
  bool lost = false;
  bool stopped = false;
  int* stops;
};

struct KeeperRig {
  int stops = 0;
  int opens = 0;
  int fail_first = 0;  // attempts that fail before one succeeds
  std::atomic<bool> stop{false};
  bool stop_while_opening = false;
  // Points into a microphone the keeper owns. It moves to the newest one at each successful open,
  // so use it just for the microphone in place.
  FakeMic* current = nullptr;
  base::Receiver<RecorderControl> control_rx;
  // Declared after stops, so it is destroyed first and its microphone can still count a stop.
  std::unique_ptr<MicKeeper> keeper;
  RecordClock::time_point t0 = RecordClock::time_point{} + 100s;

  explicit KeeperRig(bool chosen) {
    auto [tx, rx] = base::channel<RecorderControl>();
    control_rx = std::move(rx);
    auto first = std::make_unique<FakeMic>(&stops);
    current = first.get();
    keeper = std::make_unique<MicKeeper>(
        std::move(tx),
        [this]() -> base::Result<MicSource> {
          // The attempt is counted before the test: with fail_first = 2, attempts 1 and 2 fail and
          // attempt 3 opens.
          if (++opens <= fail_first) {
            return base::make_error("mic", "pa_simple_new: No such entity");
          }
          if (stop_while_opening) {
            // Raised inside the attempt, so the same pass() finds the flag set when the opener
            // returns.
            stop = true;
          }
          auto mic = std::make_unique<FakeMic>(&stops);
          current = mic.get();
          // The sending end dies with this scope, so the new source has a queue that is already
          // closed and empty.
          auto [chunk_tx, chunk_rx] = base::channel<MicChunk>(300);
          return MicSource{std::move(mic), std::move(chunk_rx)};
        },
        chosen, std::move(first));
  }
  bool at(std::chrono::milliseconds t) { return keeper->pass(t0 + t, stop); }
  int messages() {
    int n = 0;
    // Takes the messages out, so a second call counts just the newer ones.
    while (control_rx.try_recv().status == base::RecvStatus::Item) {
      ++n;
    }
    return n;
  }
};

TEST(MicKeeper, TheDefaultDeviceIsTriedAfterOneSecondThenEveryTwoUntilItOpens) {
  KeeperRig rig(false);
  rig.fail_first = 2;
  EXPECT_TRUE(rig.at(0ms));
  EXPECT_EQ(rig.opens, 0);
  rig.current->lost = true;
  for (int ms = 100; ms <= 6000; ms += 100) {
    ASSERT_TRUE(rig.at(std::chrono::milliseconds(ms)));
  }
  // Lost at 100 ms: tries at 1.1 s, 3.1 s and 5.1 s, the third opens.
  EXPECT_EQ(rig.opens, 3);
  EXPECT_EQ(rig.keeper->tries(), 3u);
  EXPECT_EQ(rig.stops, 1);  // the lost one was stopped
  EXPECT_EQ(rig.messages(), 1);
  EXPECT_TRUE(rig.keeper->has_current());
}

TEST(MicKeeper, AChosenDeviceGetsThirtySeconds) {
  KeeperRig rig(true);
  // More failures than the test has passes, so the time limit ends the tries and not a success.
  rig.fail_first = 1000;
  rig.current->lost = true;
  for (int s = 0; s <= 60; ++s) {
    ASSERT_TRUE(rig.at(std::chrono::seconds(s)));
  }
  // Lost at 0 s: the next try would fall at 31 s, past the thirty seconds, and the passes up to 60
  // s add none.
  EXPECT_EQ(rig.opens, 15);  // 1, 3, ..., 29 s
  EXPECT_EQ(rig.messages(), 0);
}

TEST(MicKeeper, AStopDuringAnAttemptSendsNothingAndARequestedStopIsNoLoss) {
  KeeperRig rig(false);
  rig.stop_while_opening = true;
  rig.current->lost = true;
  EXPECT_TRUE(rig.at(0ms));
  EXPECT_FALSE(rig.at(1000ms));
  EXPECT_EQ(rig.messages(), 0);
  rig.keeper->stop_current();
  // The lost microphone and the one opened during the stop are both stopped by now.
  EXPECT_EQ(rig.stops, 2);

  KeeperRig quiet(false);
  quiet.current->stop();  // asked, not lost
  for (int s = 0; s < 5; ++s) {
    EXPECT_TRUE(quiet.at(std::chrono::seconds(s)));
  }
  EXPECT_EQ(quiet.opens, 0);
}

TEST(MicKeeper, TheThreadStopsItsMicrophone) {
  int stops = 0;
  auto [tx, rx] = base::channel<RecorderControl>();
  auto handle = start_mic_keeper(std::make_unique<MicKeeper>(
      std::move(tx), []() -> base::Result<MicSource> { return base::make_error("mic", "no"); }, false,
      std::make_unique<FakeMic>(&stops)));
  handle.stop();
  EXPECT_EQ(stops, 1);
}

TEST(MicKeeper, AKeeperWithoutAThreadIsLoggedAndStopsItsMicrophone) {
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", log));
  int stops = 0;
  int opens = 0;
  std::string asked;
  auto [tx, rx] = base::channel<RecorderControl>();
  auto handle =
      start_mic_keeper(std::make_unique<MicKeeper>(
                           std::move(tx),
                           [&opens]() -> base::Result<MicSource> {
                             ++opens;
                             return base::make_error("mic", "no");
                           },
                           false, std::make_unique<FakeMic>(&stops)),
                       [&asked](std::string name, std::function<void()>) -> base::NamedThread {
                         asked = name;
                         // The error std::thread itself gives when the system has no thread to
                         // spare.
                         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                       });
  // The default logger belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  spdlog::set_default_logger(previous);
  EXPECT_EQ(asked, "tovrin-rec-mic-keep");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(opens, 0);
  // The keeper's control sender went with it, so the recorder sees no re-opened microphone.
  EXPECT_EQ(rx.try_recv().status, base::RecvStatus::Closed);
  const auto lines = log->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  // Searched for, not compared whole, because the formatted line also carries the logger's own
  // prefix.
  EXPECT_NE(lines[0].find("recording: no microphone keeper error=" +
                          std::make_error_code(std::errc::resource_unavailable_try_again).message()),
            std::string::npos)
      << lines[0];
  handle.stop();  // nothing to join
}

}  // namespace
}  // namespace tovrin::stream
