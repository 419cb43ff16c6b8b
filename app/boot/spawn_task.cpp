#include "app/boot/spawn_task.h"

#include <exception>

namespace tovrin::app {

namespace {

QCoro::Task<void> guarded(QCoro::Task<void> task, Logger log, QString what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    log.warning(what + QStringLiteral(": ") + QString::fromUtf8(e.what()));
  } catch (...) {
    log.warning(what + QStringLiteral(": unknown error"));
  }
}

}  // namespace

void spawnTask(QCoro::Task<void> task, Logger log, QString what) {
  guarded(std::move(task), std::move(log), std::move(what));
}

}  // namespace tovrin::app
