#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/diag/logger.h"
#include "app/proto/client_msg.h"
#include "app/state/world.h"

namespace tovrin::app {

class Preferences;
class SettingsStore;
class UpdateController;

/// The one-shot actions screens and services ask the controller for: admin actions, recording
/// consent, the rollback note and the restart that rejoins a call.
/// Event-loop thread only.
class ControllerActions {
 public:
  using RestartAction = std::function<QCoro::Task<void>()>;

  struct Deps {
    Preferences& preferences;
    SettingsStore& settingsStore;
    std::function<WorldPtr()> world;
    std::function<bool(const ClientMsg&)> send;
    std::function<bool()> recordableEditable;
    std::function<bool()> recordable;
    /// Start-up sets these after the controller is made; none until then (or on this platform).
    std::function<UpdateController*()> update;
    std::function<const RestartAction&()> restart;
    /// The rollback report: the version that failed, the one running, the reason.
    std::function<void(QString failed, QString running, QString reason)> reportRollback;
  };

  explicit ControllerActions(Deps deps);

  void adminKick(std::int64_t userId);
  void adminMute(std::int64_t userId);
  void setAdmin(std::int64_t userId, bool on);
  void decidePasswordReset(const QString& resetId, const QString& username, bool approve);
  void setVoiceRecordable(bool allowed);
  void noteRollback();
  QCoro::Task<void> restartAndRejoinCall(std::optional<QString> game);

  /// Whom the last admin action was about: the name a refusal is worded with.
  const std::optional<QString>& target() const { return target_; }

 private:
  void _aimAt(std::int64_t userId);

  Deps deps_;
  Logger log_{"app"};
  std::optional<QString> target_;
  bool rollbackNoted_ = false;
};

}  // namespace tovrin::app
