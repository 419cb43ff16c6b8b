/*
 * Hands an unawaited health task to spawnNamed, fixing its log level and error text for callers.
 */
#include "app/voice/health_spawn.h"

#include "app/net/task_spawn.h"

namespace tovrin::app {

void runHealthTask(QCoro::Task<void> task, Logger log, QString what) {
  spawnNamed(std::move(task), std::move(log), std::move(what),
             {.level = LogLevel::fine, .text = EscapeLog::Text::type});
}

}  // namespace tovrin::app
