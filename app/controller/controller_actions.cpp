/*
 * Carries out single requests for the controller, mostly by building one message and handing it to
 * deps_.send. Admin actions first store the affected user's name in target_, so a refusal that
 * comes later can be worded with it. The rollback note and the restart also write to the settings
 * through the preferences, and the restart is a coroutine that must check they still exist after
 * each wait.
 */
#include "app/controller/controller_actions.h"

#include <QPointer>

#include <utility>

#include "app/controller/preferences.h"
#include "app/net/error_detail.h"
#include "app/net/task_tools.h"
#include "app/settings/settings_store.h"
#include "app/update/update_controller.h"

namespace tovrin::app {

ControllerActions::ControllerActions(Deps deps) : deps_(std::move(deps)) {}

void ControllerActions::_aimAt(std::int64_t userId) {
  const WorldPtr w = deps_.world();
  // The nickname wins over the username; an unknown id clears the target, so a refusal never names
  // the user of an earlier action.
  if (const QString* nick = w->nicknames.find(userId))
    target_ = *nick;
  else if (const User* user = w->users.find(userId))
    target_ = user->username;
  else
    target_.reset();
}

void ControllerActions::adminKick(std::int64_t userId) {
  _aimAt(userId);
  deps_.send(ClientMsg(ClientVoiceKick{userId}));
}

void ControllerActions::adminMute(std::int64_t userId) {
  _aimAt(userId);
  deps_.send(ClientMsg(ClientVoiceMute{userId}));
}

void ControllerActions::setAdmin(std::int64_t userId, bool on) {
  _aimAt(userId);
  deps_.send(ClientMsg(ClientSetAdmin{userId, on}));
}

void ControllerActions::decidePasswordReset(const QString& resetId, const QString& username, bool approve) {
  target_ = username;
  deps_.send(ClientMsg(ClientPasswordResetDecide{resetId, approve}));
}

void ControllerActions::setVoiceRecordable(bool allowed) {
  // An unchanged value is not sent, nor is any value while the setting can't be edited.
  if (!deps_.recordableEditable() || allowed == deps_.recordable())
    return;
  log_.info(QStringLiteral("recording: my voice may") + (allowed ? QString() : QStringLiteral(" not")) +
            QStringLiteral(" be recorded"));
  deps_.send(ClientMsg(ClientVoiceRecordable{allowed}));
}

void ControllerActions::noteRollback() {
  UpdateController* update = deps_.update();
  // Returning before the flag is set lets a later call still report, once the update controller
  // exists.
  if (!update || rollbackNoted_)
    return;
  const std::optional<RolledBack>& back = update->rolledBack();
  if (!back)
    return;
  rollbackNoted_ = true;
  log_.warning(QStringLiteral("back on ") + back->from + QStringLiteral("; ") + back->version +
               QStringLiteral(" failed: ") + back->reason);
  // The failed version goes to the running update controller and also into the settings, so it
  // outlasts this run.
  update->setFailedVersion(back->version);
  Preferences& prefs = deps_.preferences;
  prefs.updateSettings(prefs.settings()->copyWith({.failedUpdate = back->version}));
  deps_.reportRollback(back->version, back->from, back->reason);
}

QCoro::Task<void> ControllerActions::restartAndRejoinCall(std::optional<QString> game) {
  // A copy held in the coroutine frame, so the action stays valid across the waits below.
  const RestartAction restart = deps_.restart();
  if (!restart)
    co_return;
  // Start-up's services outlive every task of the run; the preferences are the controller's.
  QPointer<Preferences> self(&deps_.preferences);
  log_.info(QStringLiteral("restart: Tovrin restarts to rejoin the call"));
  Preferences& prefs = deps_.preferences;
  // The rejoin flag has to be stored before the restart, because this process won't be there to do
  // it afterwards.
  prefs.setSettings(prefs.settings()->copyWith({.autoRejoin = true, .autoRejoinGame = game}));
  auto saved = co_await deps_.settingsStore.save(prefs.settings());
  if (!self)
    co_return;
  // A failed save is only logged; the restart still goes ahead.
  if (!saved)
    log_.warning(QStringLiteral("settings not saved: ") + QString::fromStdString(saved.error().code));
  // The exception is caught into a value because co_await isn't allowed inside a catch handler,
  // and the undo below has to wait for a save.
  auto restarting = caughtCall(restart);
  const base::Caught<void> restarted = co_await std::move(restarting);
  const std::exception_ptr failure = restarted.error();
  if (!failure || !self)
    co_return;
  const Logger restartLog("restart");
  restartLog.warning(QStringLiteral("restart failed: ") + exceptionTypeName(failure));
  // Takes the flag back, so that a later ordinary start doesn't rejoin a call on account of this
  // failed restart.
  prefs.setSettings(prefs.settings()->copyWith({.autoRejoin = false, .autoRejoinGame = std::nullopt}));
  auto cleared = co_await deps_.settingsStore.save(prefs.settings());
  if (self && !cleared)
    restartLog.warning(QStringLiteral("restart flag not cleared: ") + QString::fromStdString(cleared.error().code));
  // Rethrown only after the undo, so the awaiting caller learns of the failure with the settings
  // already restored.
  std::rethrow_exception(failure);
}

}  // namespace tovrin::app
