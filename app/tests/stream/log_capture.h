/*
 * Turns log records into text lines a test can search, by listening on the process-wide LogRoot; a
 * mutex guards the lines because records may come from other threads.
 */
#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

#include "app/diag/logger.h"

namespace tovrin::app::testing {

/// Keeps every record at the fine level and up while it lives.
class LogCapture {
 public:
  LogCapture() {
    LogRoot::instance().setLevel(LogLevel::fine);
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_ << QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(logLevelName(r.level)), r.loggerName, r.message);
    });
  }
  // Listening ends before the members it writes to are destroyed. The level becomes info, whatever
  // it was before.
  ~LogCapture() {
    LogRoot::instance().cancel(id_);
    LogRoot::instance().setLevel(LogLevel::info);
  }
  QStringList lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const QString& part) const {
    for (const QString& l : lines()) {
      if (l.contains(part))
        return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  QStringList lines_;
  LogRoot::Subscription id_ = 0;
};

}  // namespace tovrin::app::testing
