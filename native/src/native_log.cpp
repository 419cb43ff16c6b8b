/*
 * Passes log lines to the installed sink or, without one, writes them to standard error with a UTC
 * time, leaving out debug lines. One mutex guards both the sink and the output, so lines from
 * different threads do not mix and a sink is not replaced while it runs. The mutex is held during
 * the sink call, so a sink that calls log or set_log_sink would lock it twice.
 */
#include "native/src/native_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tovrin::native {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

LogSink& log_sink() {
  static LogSink s;
  return s;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "?";
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(log_mutex());
  if (log_sink()) {
    log_sink()(level, target, message);
    return;
  }
  if (level == LogLevel::Debug) {
    return;  // standard error gets info and above; a sink sees everything
  }
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The lengths are passed along because a string_view need not end in a null character.
  std::fprintf(stderr, "%s %s %.*s: %.*s\n", stamp, level_name(level), static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace tovrin::native
