/*
 * Runs whole control scripts on a clock that jumps instead of waiting, so a script of several
 * seconds finishes at once. The text is parsed into steps, run_control_script waits for its start
 * on a channel and then plays the steps through a real ControlSender, and the records end in sent.
 * The tests compare those records, the fake time used and the log lines.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "stream/src/watch/control_script.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the runner sleeps.
class FakeClock final : public ScriptClock {
 public:
  Clock::time_point now() override { return t; }
  // Keeps the later of the two times, so a deadline already past does not turn the clock back.
  void sleep_until(Clock::time_point at) override { t = std::max(t, at); }
  std::uint64_t micros() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
  }
  Clock::time_point t{100s};
};

struct Script {
  Script() {
    log = std::make_shared<spdlog::logger>("script-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    log->set_pattern("%v");
    sender.set_enabled(true);
  }
  bool run(const std::string& text, bool start = true) {
    auto steps = parse_control_script(text);
    EXPECT_TRUE(steps.ok()) << steps.error().message;
    // A script that does not parse has already failed the test; it runs as no steps, as there is
    // no value to take.
    return run_steps(steps.ok() ? steps.value() : std::vector<ControlStep>{}, start);
  }
  bool run_steps(const std::vector<ControlStep>& steps, bool start = true) {
    auto [tx, rx] = base::channel<ScriptStart>();
    if (start) {
      tx.send(ScriptStart{});
    }
    // Closes the channel. A start sent before this can still be received, while without one the
    // runner learns that none will come instead of waiting on.
    tx.reset();
    begin = clock.t;
    return run_control_script(std::move(rx), steps, sender, clock, *log);
  }
  std::vector<ControlRecord> records() const {
    std::vector<ControlRecord> out;
    for (const auto& r : sent) {
      out.push_back(*decode_control_record(r.bytes));
    }
    return out;
  }

  FakeClock clock;
  ScriptClock::Clock::time_point begin;
  std::vector<OutgoingRecord> sent;
  // Stamps records from the fake clock, so differences in time_us are the script's own waits.
  ControlSender sender{[this](OutgoingRecord r) {
                         sent.push_back(std::move(r));
                         return true;
                       },
                       nullptr, [this] { return clock.micros(); }};
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> log;
};

TEST(ControlScript, AWaitWithNothingHeldSendsNothing) {
  Script s;
  EXPECT_TRUE(s.run("wait 5000\n"));
  EXPECT_TRUE(s.sent.empty());
  EXPECT_EQ(s.clock.t - s.begin, 5s);
  EXPECT_NE(s.lines.str().find("watch: control script done"), std::string::npos);
}

TEST(ControlScript, AHeldKeyIsKeptAliveAcrossAWait) {
  Script s;
  EXPECT_TRUE(s.run("down KeyA\nwait 1000\nup KeyA\n"));
  const auto records = s.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ControlKey>(records.front().kind));
  EXPECT_TRUE(std::holds_alternative<ControlKey>(records.back().kind));
  std::size_t alive = 0;
  for (const auto& r : records) {
    alive += std::holds_alternative<ControlAlive>(r.kind) ? 1 : 0;
  }
  // One for each 100 ms of quiet, at 100 to 900 ms after the press. At 1000 ms the wait is over
  // and the release goes instead.
  EXPECT_EQ(alive, 9u);
  EXPECT_EQ(records.size(), alive + 2);
}

TEST(ControlScript, CirclePoints) {
  Script s;
  EXPECT_TRUE(s.run("circle 1000 50\n"));
  const auto records = s.records();
  // 1000 ms at 50 points a second: 50 points, 20 ms apart.
  ASSERT_EQ(records.size(), 50u);
  // The circle starts to the right of the centre: 32768 + 16384 = 49152. A quarter turn later the
  // same offset is on y.
  EXPECT_EQ(std::get<ControlPointer>(records[0].kind), (ControlPointer{49152, 32768}));
  EXPECT_EQ(records[1].time_us - records[0].time_us, 20'000u);
  EXPECT_EQ(s.clock.t - s.begin, 1s);
  EXPECT_EQ(circle_point(500, 1000), (std::pair<std::uint16_t, std::uint16_t>{32768, 49152}));  // a quarter turn

  Script one;
  EXPECT_TRUE(one.run_steps({StepCircle{1000, 0}}));  // 0 points a second counts as 1
  EXPECT_EQ(one.sent.size(), 1u);
  EXPECT_EQ(one.clock.t - one.begin, 1s);
}

TEST(ControlScript, StopsWhenControlEndsOrNeverStarts) {
  Script s;
  s.sender.set_enabled(false);
  EXPECT_FALSE(s.run("tap KeyA\nwait 100\n"));
  EXPECT_NE(s.lines.str().find("watch: control script cut short (control mode ended)"), std::string::npos);
  EXPECT_EQ(s.clock.t, s.begin);  // stopped after the first step

  Script never;
  EXPECT_FALSE(never.run("tap KeyA\n", false));
  EXPECT_NE(never.lines.str().find("watch: control mode never came; the control script did not run"),
            std::string::npos);
  EXPECT_TRUE(never.sent.empty());
}

TEST(ControlScript, OffInABuildWithoutDeveloperHooks) {
  // An empty file as the script, so only the build flag decides whether one is loaded.
  setenv("TOVRIN_DEV_CONTROL_SCRIPT", "/dev/null", 1);
  auto sender = std::make_shared<ControlSender>([](OutgoingRecord) { return true; }, nullptr, [] { return 0ull; });
#ifdef TOVRIN_DEVELOPER_HOOKS
  EXPECT_TRUE(load_control_script(sender).has_value());
#else
  EXPECT_FALSE(load_control_script(sender).has_value());
#endif
  unsetenv("TOVRIN_DEV_CONTROL_SCRIPT");
}

}  // namespace
}  // namespace tovrin::stream
