#include "app/voice/health_spawn.h"

#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {

QCoro::Task<void> guarded(QCoro::Task<void> task, Logger log, QString what) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log.fine(what + QStringLiteral(": ") + exceptionTypeName(failure));
  }
}

}  // namespace

void runHealthTask(QCoro::Task<void> task, Logger log, QString what) {
  guarded(std::move(task), std::move(log), std::move(what));
}

}  // namespace tovrin::app
