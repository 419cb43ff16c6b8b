#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"

namespace tovrin::app {

enum class LogLevel : int { fine = 500, info = 800, warning = 900, severe = 1000 };
const char* logLevelName(LogLevel level);

struct LogRecord {
  LogLevel level = LogLevel::info;
  QString message;
  QString loggerName;
  std::int64_t timeMs = 0;  // UTC, milliseconds since the epoch
  std::optional<QString> error;
  std::optional<QString> stackTrace;
};

/// The root every named logger reports to. Records below the root level (INFO, or FINE while the
/// detailed log is on) are not even made. Thread-safe: any thread may log.
class LogRoot {
 public:
  using Listener = std::function<void(const LogRecord&)>;
  using Subscription = std::uint64_t;

  static LogRoot& instance();

  Subscription listen(Listener listener);
  void cancel(Subscription id);

  void setLevel(LogLevel level);
  bool isLoggable(const QString& loggerName, LogLevel level) const;
  /// The clock that stamps records; none means the system clock. Not owned.
  void setClock(const base::Clock* clock);
  /// Back to the system clock, only if `clock` is still the one in use.
  void releaseClock(const base::Clock* clock);
  void publish(LogRecord record);

 private:
  LogRoot() = default;
  struct State;
  State& state() const;
};

/// A named logger ("main", "app", "net.ws", ...). Cheap to make and copy.
class Logger {
 public:
  explicit Logger(QString name) : name_(std::move(name)) {}
  explicit Logger(const char* name) : name_(QString::fromUtf8(name)) {}

  const QString& name() const { return name_; }
  void log(LogLevel level, const QString& message, const std::optional<QString>& error = std::nullopt,
           const std::optional<QString>& stackTrace = std::nullopt) const;
  void fine(const QString& message) const { log(LogLevel::fine, message); }
  void info(const QString& message) const { log(LogLevel::info, message); }
  void warning(const QString& message, const std::optional<QString>& error = std::nullopt) const {
    log(LogLevel::warning, message, error);
  }
  void severe(const QString& message, const std::optional<QString>& error = std::nullopt) const {
    log(LogLevel::severe, message, error);
  }

 private:
  QString name_;
};

}  // namespace tovrin::app
