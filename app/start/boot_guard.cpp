#include "app/start/boot_guard.h"

#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

QCoro::Task<int> guardedBoot(std::function<QCoro::Task<void>()> boot, BootView& view) {
  std::exception_ptr failure;
  try {
    co_await boot();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure)
    co_return 0;
  const QString detail = errorDetailCore(failure);
  Logger("main").severe(QStringLiteral("start-up failed: ") + detail);
  view.showStartFailure(startFailedLine(), detail);
  co_return 1;
}

}  // namespace tovrin::app
