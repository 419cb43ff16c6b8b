/*
 * Forwards to spawnNamed, so callers need not include the task_spawn header.
 */
#include "app/controller/spawn_task.h"

#include "app/net/task_spawn.h"

namespace tovrin::app {

void spawnTask(QCoro::Task<void> task, Logger log, QString what) {
  spawnNamed(std::move(task), std::move(log), std::move(what));
}

}  // namespace tovrin::app
