/*
 * Keeps a task that nobody awaits from failing silently. detachTask() picks the type-name form and
 * calls spawnNamed(), which starts guarded(); that coroutine awaits the task and writes whatever
 * escapes it as one log line.
 */
#include "app/net/task_spawn.h"

#include <exception>

#include "app/diag/log_text.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {

QString escapedText(const std::exception_ptr& failure, EscapeLog::Text text) {
  if (text == EscapeLog::Text::type) {
    return exceptionTypeName(failure);
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return outsideText(QString::fromUtf8(e.what()));
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// The task, logger and name are taken by value because the spawner returns at the first
// suspension, and the coroutine frame must own them until the end.
QCoro::Task<void> guarded(QCoro::Task<void> task, Logger log, QString what, EscapeLog how) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log.log(how.level, what + QStringLiteral(": ") + escapedText(failure, how.text));
  }
}

}  // namespace

void spawnNamed(QCoro::Task<void> task, Logger log, QString what, EscapeLog how) {
  guarded(std::move(task), std::move(log), std::move(what), how);
}

void detachTask(QCoro::Task<void> task, Logger log, QString what, LogLevel level) {
  spawnNamed(std::move(task), std::move(log), std::move(what), {.level = level, .text = EscapeLog::Text::type});
}

}  // namespace tovrin::app
