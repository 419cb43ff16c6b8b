#pragma once

#include <QString>
#include <QStringList>

#include <mutex>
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

/// The messages of one logger while it lives, without their level; safe when the logger writes
/// from other threads.
class LogMessages {
 public:
  explicit LogMessages(QString logger) : name_(std::move(logger)) {}
  ~LogMessages() { LogRoot::instance().cancel(id_); }
  LogMessages(const LogMessages&) = delete;
  LogMessages& operator=(const LogMessages&) = delete;

  QStringList all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  QString name_;
  std::mutex mutex_;
  QStringList messages_;
  LogRoot::Subscription id_ = LogRoot::instance().listen([this](const LogRecord& r) {
    if (r.loggerName == name_) {
      std::lock_guard lock(mutex_);
      messages_ << r.message;
    }
  });
};

}  // namespace tovrin::app::test
