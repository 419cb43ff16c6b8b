#include "app/boot/spawn_task.h"

#include <exception>

#include "app/diag/log_text.h"

namespace tovrin::app {

namespace {

QCoro::Task<void> guarded(QCoro::Task<void> task, Logger log, QString what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    // The message may come from a server: bounded and escaped like any outside text.
    log.warning(what + QStringLiteral(": ") + outsideText(QString::fromUtf8(e.what())));
  } catch (...) {
    log.warning(what + QStringLiteral(": unknown error"));
  }
}

}  // namespace

void spawnTask(QCoro::Task<void> task, Logger log, QString what) {
  guarded(std::move(task), std::move(log), std::move(what));
}

}  // namespace tovrin::app
