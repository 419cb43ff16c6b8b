/*
 * Checks how a log filter finds the level for a target name, from a default level and overrides
 * per target, and which filter texts the parser refuses.
 */
#include <gtest/gtest.h>

#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

TEST(LogFilter, DefaultHoldsTheToolkitAtWarn) {
  const auto filter = default_log_filter();
  EXPECT_EQ(filter.level_for("tovrin_stream::ipc"), spdlog::level::info);
  EXPECT_EQ(filter.level_for("qt.qpa"), spdlog::level::warn);
}

TEST(LogFilter, ParsesLevelsPerTargetAndRefusesTypos) {
  // Spaces around an entry are ignored, and the bare "warn" becomes the level for targets no entry
  // covers.
  auto filter = parse_log_filter("warn, tovrin_stream::ipc=debug ,tovrin_stream::watch=off");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("tovrin_stream"), spdlog::level::warn);
  EXPECT_EQ(filter->level_for("tovrin_stream::ipc"), spdlog::level::debug);
  EXPECT_EQ(filter->level_for("tovrin_stream::watch::window"), spdlog::level::off);  // sub-target
  EXPECT_EQ(filter->level_for("tovrin_stream::watchdog"), spdlog::level::warn);      // not a sub-target
  EXPECT_EQ(filter->level_for("qt.qpa"), spdlog::level::warn);
  EXPECT_EQ(parse_log_filter("qt.qpa=trace")->level_for("qt.qpa"), spdlog::level::trace);
  // An empty text, an unknown level and a missing name or level are refused; the last text shows
  // that one bad entry spoils the whole filter.
  for (const char* bad : {"", " , ", "loud", "tovrin_stream=", "=info", "info,tovrin_stream::ipc=verbose"}) {
    EXPECT_FALSE(parse_log_filter(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovrin::stream
