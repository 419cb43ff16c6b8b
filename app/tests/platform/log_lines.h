#pragma once

#include <QString>

#include <vector>

#include "app/diag/logger.h"

namespace tovrin::app::test {

/// The log lines of one logger while it lives, as "LEVEL message".
struct LogLines {
  explicit LogLines(QString logger) : name(std::move(logger)) {}
  ~LogLines() { LogRoot::instance().cancel(id); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& l : lines) {
      n += l.startsWith(prefix) ? 1 : 0;
    }
    return n;
  }

  QString name;
  std::vector<QString> lines;
  LogRoot::Subscription id = LogRoot::instance().listen([this](const LogRecord& r) {
    if (r.loggerName == name) {
      lines.push_back(QString::fromLatin1(logLevelName(r.level)) + QLatin1Char(' ') + r.message);
    }
  });
};

}  // namespace tovrin::app::test
