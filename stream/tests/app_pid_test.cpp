/*
 * Tests the liveness check for a process id and the watcher that acts when the app's process goes,
 * using real forked children. The watcher's effects are seen in two ways: through the callbacks
 * handed to it, and through log text that a sink pushed on its loggers collects. Such a sink
 * writes to a stream local to the test, so it has to be popped before the test returns.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "stream/src/app_pid.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

TEST(AppPid, ProcessAlive) {
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_alive(1));  // another user's process still counts as running
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(0xFFFFFFFFu));
  const pid_t zombie = ::fork();
  if (zombie == 0) {
    ::_exit(0);
  }
  // The child is not reaped yet, so its pid still exists and a plain signal-0 probe would succeed;
  // process_alive has to say false for it even so. The loop has no limit of its own and relies on
  // that.
  while (process_alive(static_cast<std::uint32_t>(zombie))) {
    ::usleep(1000);  // until the child has exited (it stays a zombie: not reaped yet)
  }
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(zombie)));
  ::waitpid(zombie, nullptr, 0);
}

TEST(AppPid, GoneAppIsPostedThenTheProcessEndsAfterTheGrace) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  logger(target::kLive)->sinks().push_back(sink);
  logger(target::kAppPid)->sinks().push_back(sink);

  const pid_t app = ::fork();
  if (app == 0) {
    ::pause();
    ::_exit(0);
  }
  std::atomic<int> posted{0};
  std::promise<int> exited;
  // The exit callback fulfils a promise, so the test process survives the path that would end it.
  AppGoneActions actions{[&] { ++posted; }, true, [&](int code) { exited.set_value(code); }};
  watch_app_process(
      static_cast<std::uint32_t>(app), actions,
      AppWatchTiming{std::chrono::milliseconds(10), std::chrono::milliseconds(1), std::chrono::milliseconds(1000)});
  auto code = exited.get_future();
  EXPECT_EQ(code.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // the app still runs
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  // The posted callback ends nothing here, so the grace runs out and the exit callback is called
  // with 0; get() blocks until then.
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(posted.load(), 1);

  logger(target::kLive)->sinks().pop_back();
  logger(target::kAppPid)->sinks().pop_back();
  const std::string log = text.str();
  const auto gone = log.find("the app's process is gone pid=" + std::to_string(app));
  const auto late = log.find("live: the orderly end took too long after the app left");
  ASSERT_NE(gone, std::string::npos);
  ASSERT_NE(late, std::string::npos);
  EXPECT_LT(gone, late);
}

TEST(AppPid, NoPidWatchesNothing) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  logger(target::kAppPid)->sinks().push_back(sink);
  bool posted = false;
  watch_app_process(0, AppGoneActions{[&] { posted = true; }, false, [](int) { FAIL() << "must not exit"; }});
  logger(target::kAppPid)->sinks().pop_back();
  EXPECT_NE(text.str().find("no app pid; not watching one"), std::string::npos);
  EXPECT_FALSE(posted);
}

}  // namespace
}  // namespace tovrin::stream
