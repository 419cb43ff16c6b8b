/*
 * Awaits the start-up coroutine with its failure caught as a value, then gives exit code 0, or
 * writes a severe log line, has the view show the failure and gives 1.
 */
#include "app/start/boot_guard.h"

#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_tools.h"

namespace tovrin::app {

QCoro::Task<int> guardedBoot(std::function<QCoro::Task<void>()> boot, BootView& view) {
  auto booting = caughtCall(std::move(boot));
  const base::Caught<void> booted = co_await std::move(booting);
  if (booted.ok())
    co_return 0;
  const QString detail = errorDetailCore(booted.error());
  Logger("main").severe(QStringLiteral("start-up failed: ") + detail);
  view.showStartFailure(startFailedLine(), detail);
  co_return 1;
}

}  // namespace tovrin::app
