#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tovrin::stream {

/// Log targets, as module paths.
namespace target {
inline constexpr std::string_view kMain = "tovrin_stream";
inline constexpr std::string_view kIpc = "tovrin_stream::ipc";
inline constexpr std::string_view kAppPid = "tovrin_stream::app_pid";
inline constexpr std::string_view kLive = "tovrin_stream::live";
inline constexpr std::string_view kWatch = "tovrin_stream::watch";
inline constexpr std::string_view kWatchWindow = "tovrin_stream::watch::window";
inline constexpr std::string_view kSources = "tovrin_stream::sources";
inline constexpr std::string_view kActivity = "tovrin_stream::activity";
inline constexpr std::string_view kProbe = "tovrin_stream::probe";
inline constexpr std::string_view kIce = "tovrin_stream::ice";
/// The window toolkit's platform layer (Qt's xcb plug-in), held at warn by default.
inline constexpr std::string_view kToolkit = "qt.qpa";
}  // namespace target

/// The environment variable holding the level filter: "level" and/or "target=level" pieces
/// joined by ",", a target covering its sub-targets ("a::b" covers "a::b::c").
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

struct LogFilter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;
  spdlog::level::level_enum level_for(std::string_view target) const;
};

/// The default filter: info everywhere, warn for the toolkit's platform layer.
LogFilter default_log_filter();
/// Nothing when any piece does not parse, so a typo gives the default rather than silence.
std::optional<LogFilter> parse_log_filter(std::string_view text);

/// Installs the process-wide log on standard error; called once, first.
void init_logging();
/// Pushes out whatever the loggers hold (each line is flushed as written; this is for the exit).
void flush_logs();
/// The logger of one target (made on first use with the filter's level).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace tovrin::stream
