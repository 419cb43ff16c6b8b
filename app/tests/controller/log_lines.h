/*
 * Lets a test check log output: it listens to the log root at the fine level from construction to
 * destruction and keeps each record as "logger: message".
 */
#pragma once

#include <QStringList>

#include "app/diag/logger.h"

namespace tovrin::app::testing {

/// Collects what the application's loggers publish while it lives.
class LogLines {
 public:
  LogLines() {
    LogRoot::instance().setLevel(LogLevel::fine);
    id_ = LogRoot::instance().listen([this](const LogRecord& r) { lines_ << r.loggerName + ": " + r.message; });
  }
  // The level ends at info, whatever it was before.
  ~LogLines() {
    LogRoot::instance().cancel(id_);
    LogRoot::instance().setLevel(LogLevel::info);
  }
  const QStringList& lines() const { return lines_; }
  int count(const QString& line) const { return static_cast<int>(lines_.count(line)); }

 private:
  LogRoot::Subscription id_ = 0;
  QStringList lines_;
};

}  // namespace tovrin::app::testing
