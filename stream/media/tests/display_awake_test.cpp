/*
 * Checks that DisplayAwake turns repeated set calls into one backend call per change, logs each
 * change, and withdraws an active request when it is destroyed. The fake backend moves into the
 * object under test but shares its call list with the Awake fixture, so calls can still be read
 * after the object is gone.
 */
#include "stream/media/decode/display_awake.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace tovrin::stream_media {
namespace {

using Call = os::awake::FakeAwakeBackend::Call;

struct Awake {
  explicit Awake(bool enabled, bool fail = false) {
    log = std::make_shared<spdlog::logger>("awake-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    // Only the message is printed, so the log can be compared as exact text.
    log->set_pattern("%v");
    awake = std::make_unique<DisplayAwake>(std::make_unique<os::awake::FakeAwakeBackend>(calls, fail), "while watching",
                                           enabled, log);
  }
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  // The sink keeps a reference to this stream. It is declared before log and awake and so
  // destroyed after them, which lets DisplayAwake still log from its destructor.
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> log;
  std::unique_ptr<DisplayAwake> awake;
};

TEST(DisplayAwake, SwitchValues) {
  EXPECT_TRUE(keep_display_awake(std::nullopt));
  // Blanks are not trimmed here: a space beside the 1 is enough to keep the display awake.
  for (const char* on : {"0", "true", "", " 1", "1 "}) {
    EXPECT_TRUE(keep_display_awake(std::string_view(on))) << on;
  }
  EXPECT_FALSE(keep_display_awake(std::string_view("1")));
}

TEST(DisplayAwake, CallsTheBackendOnlyOnChanges) {
  Awake a(true);
  a.awake->set(false);  // before any set(true): nothing
  EXPECT_TRUE(a.calls->empty());
  for (int i = 0; i < 10; ++i) {
    a.awake->set(true);
  }
  a.awake->set(false);
  a.awake->set(true);
  EXPECT_EQ(*a.calls, (std::vector<Call>{Call::Set, Call::Clear, Call::Set}));
  a.awake.reset();  // closing while active withdraws the request
  EXPECT_EQ(*a.calls, (std::vector<Call>{Call::Set, Call::Clear, Call::Set, Call::Clear}));
  EXPECT_EQ(a.lines.str(),
            "display kept awake while watching\ndisplay keep-awake released (while watching)\n"
            "display kept awake while watching\ndisplay keep-awake released (while watching)\n");
}

TEST(DisplayAwake, DisabledNeverCallsAndAFailureStillCountsAsActive) {
  Awake off(false);
  off.awake->set(true);
  off.awake.reset();
  EXPECT_TRUE(off.calls->empty());
  EXPECT_TRUE(off.lines.str().empty());

  Awake failing(true, true);
  failing.awake->set(true);
  // The failed request is not tried again, so the list below has a single Set.
  failing.awake->set(true);
  EXPECT_TRUE(failing.awake->active());
  EXPECT_EQ(*failing.calls, (std::vector<Call>{Call::Set}));
  EXPECT_NE(failing.lines.str().find("SetThreadExecutionState failed: the display may still turn off"),
            std::string::npos);
}

}  // namespace
}  // namespace tovrin::stream_media
