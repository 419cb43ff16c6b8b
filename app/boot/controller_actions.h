#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>

#include "app/diag/logger.h"

namespace tovrin::app {

class AppController;

/// The one-shot actions screens and services ask the controller for: admin actions, recording
/// consent, the rollback note and the restart that rejoins a call.
/// Event-loop thread only.
class ControllerActions {
 public:
  explicit ControllerActions(AppController& controller) : c_(controller) {}

  void adminKick(std::int64_t userId);
  void adminMute(std::int64_t userId);
  void setAdmin(std::int64_t userId, bool on);
  void decidePasswordReset(const QString& resetId, const QString& username, bool approve);
  void setVoiceRecordable(bool allowed);
  void noteRollback();
  QCoro::Task<void> restartAndRejoinCall(std::optional<QString> game);

 private:
  /// Remembers whom an admin action is about, to word a refusal.
  void _aimAt(std::int64_t userId);

  AppController& c_;
  Logger log_{"app"};
};

}  // namespace tovrin::app
