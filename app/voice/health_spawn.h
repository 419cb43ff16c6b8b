#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>

#include "app/diag/logger.h"

namespace tovrin::app {

/// Runs a task of the health code that nobody awaits; what escapes it is logged at fine on `log`
/// as `what` + ": " + the error's type, never thrown into the event loop.
void runHealthTask(QCoro::Task<void> task, Logger log, QString what);

}  // namespace tovrin::app
