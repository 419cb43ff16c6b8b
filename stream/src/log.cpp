/*
 * Hands out named spdlog loggers that share one stderr sink and take their levels from a filter of
 * target prefixes. init_logging() reads that filter from the environment, builds the sink and
 * brings loggers made before it into line; logger() makes further ones on demand. Both work on one
 * process-wide LogState under its mutex.
 */
#include "stream/src/log.h"

#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/named_thread.h"

namespace tovrin::stream {

namespace {

// The mutex guards the other three fields; level_for() takes no lock itself, so callers here hold
// it.
struct LogState {
  std::mutex mutex;
  LogFilter filter = default_log_filter();
  spdlog::sink_ptr sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LogState& state() {
  static LogState* s = new LogState();  // lives to the very end: threads may log during exit
  return *s;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Names must match exactly and in lower case: "WARN" or "warning" gives nothing.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& [text, level] : kLevels) {
    if (text == name) {
      return level;
    }
  }
  return std::nullopt;
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  std::size_t best = 0;
  auto level = fallback;
  for (const auto& [prefix, value] : targets) {
    // The "::" test keeps to whole path parts: "tovrin_stream::watch" does not cover
    // "tovrin_stream::watcher".
    const bool covers = target == prefix || (target.size() > prefix.size() && target.starts_with(prefix) &&
                                             target.substr(prefix.size()).starts_with("::"));
    // The longest covering prefix wins, whatever the map order. Two different prefixes of one
    // target cannot have equal length, so no tie arises.
    if (covers && prefix.size() >= best) {
      best = prefix.size();
      level = value;
    }
  }
  return level;
}

LogFilter default_log_filter() {
  LogFilter filter;
  filter.targets.emplace(std::string(target::kToolkit), spdlog::level::warn);
  return filter;
}

// Starts from the defaults, so "debug" alone still leaves qt.qpa at warn, while
// "debug,qt.qpa=info" changes both. A later piece for the same target overrides an earlier one.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter = default_log_filter();
  bool any = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (piece.empty()) {
      continue;
    }
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(piece);
      if (!level) {
        return std::nullopt;
      }
      filter.fallback = *level;
    } else {
      const auto name = trim(piece.substr(0, eq));
      auto level = parse_level(trim(piece.substr(eq + 1)));
      if (name.empty() || !level) {
        return std::nullopt;
      }
      filter.targets[std::string(name)] = *level;
    }
    any = true;
  }
  // Blank text or bare commas set nothing, and init_logging() then keeps the filter it had.
  if (!any) {
    return std::nullopt;
  }
  return filter;
}

void init_logging() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const char* value = std::getenv(kLogFilterVariable)) {
    if (auto parsed = parse_log_filter(value)) {
      s.filter = *parsed;
    }
  }
  // Plain stderr sink: no colour codes whatever the terminal supports.
  s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc));
  // Loggers handed out earlier are changed in place, since their holders keep the same pointers.
  // spdlog does not lock a logger's sink list, so no other thread may be logging through them
  // here.
  for (auto& [name, log] : s.loggers) {
    log->sinks().assign(1, s.sink);
    log->set_level(s.filter.level_for(name));
  }
  // Libraries that log through spdlog's default logger (or clones of it) write to standard
  // output otherwise, which is the link to the application.
  auto fallback = std::make_shared<spdlog::logger>("tovrin_stream::lib", s.sink);
  fallback->set_level(s.filter.level_for("tovrin_stream::lib"));
  spdlog::set_default_logger(std::move(fallback));
  // The callback goes through logger(), which takes the mutex held here, so it must not run on
  // this thread before the lock is released. Passing the line as an argument keeps braces in it
  // from being read as a format.
  base::set_thread_log_sink([](std::string_view line) { logger(target::kMain)->warn("{}", line); });
}

void flush_logs() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& [name, log] : s.loggers) {
    log->flush();
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Lookup and insert happen under one lock, so two threads asking for a new name get the same
  // logger.
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) {
    return it->second;
  }
  // Logging before init_logging() still works, in spdlog's default line format.
  if (!s.sink) {
    s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  auto log = std::make_shared<spdlog::logger>(std::string(name), s.sink);
  log->set_level(s.filter.level_for(name));
  log->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(name), log);
  return log;
}

}  // namespace tovrin::stream
