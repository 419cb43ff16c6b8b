#pragma once

#include <QCoro/QCoroTask>

#include <functional>

#include "app/copy/user_line.h"

namespace tovrin::app {

/// The view steps start-up needs; app_ui fills them with widgets.
class BootView {
 public:
  virtual ~BootView() = default;
  /// Start-up failed before the root view was shown: say so instead of leaving no window.
  virtual void showStartFailure(const UserLine& line, const QString& detail) = 0;
};

/// Runs the start-up sequence; a failure out of it is logged, shown through `view` and gives the
/// exit code 1 (0 when start-up completed).
QCoro::Task<int> guardedBoot(std::function<QCoro::Task<void>()> boot, BootView& view);

}  // namespace tovrin::app
