/*
 * Carries log records from named loggers to the listeners of one process-wide root. A logger asks
 * the root whether the level passes and only then copies its strings into a record; the root
 * stamps the time and calls the listeners on the thread that logged. A mutex guards the listener
 * list, while level and clock are atomics, so the level check takes no lock.
 */
#include "app/diag/logger.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace tovrin::app {

namespace {
// The media-room client logs a great deal at FINE; it stays at INFO so the detailed log holds
// the application's own fine lines.
const QStringList kInfoOnlyLoggers = {QStringLiteral("livekit")};
}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::fine:
      return "FINE";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::severe:
      return "SEVERE";
  }
  // Reached only for a value outside the four enumerators; with no default case the compiler can
  // warn when a level is added.
  return "INFO";
}

struct LogRoot::State {
  mutable std::mutex mutex;
  // Shared pointers let publish keep a listener alive after cancel has erased its entry.
  std::vector<std::pair<Subscription, std::shared_ptr<Listener>>> listeners;
  Subscription next = 1;
  std::atomic<int> level{int(LogLevel::info)};
  std::atomic<const base::Clock*> clock{nullptr};
};

LogRoot& LogRoot::instance() {
  static LogRoot root;
  return root;
}

LogRoot::State& LogRoot::state() const {
  // Never freed: loggers held in other statics still unsubscribe while the process exits.
  static State* s = new State;
  return *s;
}

LogRoot::Subscription LogRoot::listen(Listener listener) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  Subscription id = s.next++;
  s.listeners.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

// Does not wait for a publish in progress: one that has already copied the list can still call
// this listener after cancel returns, so what the listener captures must outlive that call.
void LogRoot::cancel(Subscription id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.listeners, [id](const auto& e) { return e.first == id; });
}

void LogRoot::setLevel(LogLevel level) {
  state().level = int(level);
}

bool LogRoot::isLoggable(const QString& loggerName, LogLevel level) const {
  int threshold = state().level;
  if (kInfoOnlyLoggers.contains(loggerName)) {
    threshold = int(LogLevel::info);
  }
  return int(level) >= threshold;
}

void LogRoot::setClock(const base::Clock* clock) {
  state().clock = clock;
}

// Does not check the level itself, and overwrites any time the caller put in the record.
void LogRoot::publish(LogRecord record) {
  auto& s = state();
  if (const base::Clock* clock = s.clock.load()) {
    record.timeMs = clock->now_ms();
  } else {
    using namespace std::chrono;
    record.timeMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& e : s.listeners) {
      targets.push_back(e.second);
    }
  }
  // Outside the lock: a listener may itself log or cancel.
  for (const auto& t : targets) {
    (*t)(record);
  }
}

void Logger::log(LogLevel level, const QString& message, const std::optional<QString>& error,
                 const std::optional<QString>& stackTrace) const {
  LogRoot& root = LogRoot::instance();
  if (!root.isLoggable(name_, level)) {
    return;
  }
  LogRecord record;
  record.level = level;
  record.message = message;
  record.loggerName = name_;
  if (error) {
    record.error = *error;
  }
  if (stackTrace) {
    record.stackTrace = *stackTrace;
  }
  root.publish(std::move(record));
}

}  // namespace tovrin::app
