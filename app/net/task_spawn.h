#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include "app/diag/logger.h"

namespace tovrin::app {

/// How a failure that escapes a task nobody awaits is written: at which level, and as the
/// failure's message (bounded and escaped, it may come from a server) or its type name.
struct EscapeLog {
  enum class Text { message, type };
  LogLevel level = LogLevel::warning;
  Text text = Text::message;
};

/// Runs a task nobody awaits, with its logger and name: a failure that escapes it is logged as
/// `what` + ": " + the failure, never thrown into the event loop. The one place the
/// fire-and-forget helpers of the folders above run their tasks.
void spawnNamed(QCoro::Task<void> task, Logger log, QString what, EscapeLog how = {});

/// Runs a task nobody awaits; a failure that escapes it is logged on `log` at `level` as
/// `what` + ": " + its type.
void detachTask(QCoro::Task<void> task, Logger log, QString what, LogLevel level = LogLevel::warning);

}  // namespace tovrin::app
