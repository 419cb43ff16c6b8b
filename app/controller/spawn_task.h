#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include "app/diag/logger.h"

namespace tovrin::app {

/// Runs a task nobody awaits. What escapes it is logged on `log` as `what` + ": " + the error, never
/// thrown into the event loop.
void spawnTask(QCoro::Task<void> task, Logger log, QString what);

}  // namespace tovrin::app
