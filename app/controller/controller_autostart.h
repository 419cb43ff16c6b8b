#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <utility>

#include "app/diag/logger.h"
#include "app/settings/app_settings.h"
#include "base/result.h"

namespace tovrin::app {

class Autostart;

/// Starting with the system: the repair at start, the writes the settings page asks for, and the
/// state last read back. The registry calls are synchronous on the event loop, so two jobs never
/// overlap and no time limit can cut one short. Failures are logged once per run each.
class ControllerAutostart {
 public:
  struct Deps {
    /// None where this platform starts nothing with the system (or start-up has not set it yet).
    std::function<Autostart*()> io;
    std::function<SettingsPtr()> settings;
    std::function<void()> notify;
  };

  explicit ControllerAutostart(Deps deps) : deps_(std::move(deps)) {}

  QCoro::Task<void> heal();
  /// Runs the job, then reads the enabled state back; listeners hear of it either way.
  void write(const std::function<base::Result<void>(Autostart&)>& job);
  /// None while not known (never read, or the last job failed).
  std::optional<bool> state() const { return state_; }

 private:
  Deps deps_;
  Logger log_{"app"};
  std::optional<bool> state_;
  bool healWarned_ = false;
  bool writeWarned_ = false;
};

}  // namespace tovrin::app
