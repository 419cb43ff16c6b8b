#include "app/platform/phone_adapters.h"

#include "app/diag/logger.h"

namespace tovrin::app {

namespace {

const Logger kLog("back");

}  // namespace

QCoro::Task<void> moveAppToBack(MoveToBackCall call) {
  bool moved = false;
  if (call) {
    try {
      auto asking = call();
      moved = co_await std::move(asking);
    } catch (...) {
      moved = false;
    }
  }
  if (!moved) {
    kLog.warning(QStringLiteral("not moved to the background: PlatformException"));
  }
}

bool BackToBackground::onBack() {
  if (!enabled_) {
    return false;
  }
  if (popLocal_ && popLocal_()) {
    return true;
  }
  auto moving = moveAppToBack(moveToBack_);
  Q_UNUSED(moving);
  return true;
}

}  // namespace tovrin::app
