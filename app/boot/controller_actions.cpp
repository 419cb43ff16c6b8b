/*
 * Carries out single requests that change controller state, tell the server something, or both.
 * The admin calls first record in the controller whom they are about and then send one frame, so
 * the name is in place before an answer can arrive. The rollback note and the restart also write
 * settings, which carry their outcome into the next start of the program. The restart is a
 * coroutine that can outlast the controller, so it checks for that after its waits.
 */
#include "app/boot/controller_actions.h"

#include <QPointer>

#include "app/boot/app_controller.h"
#include "app/boot/controller_reports.h"
#include "app/boot/preferences.h"
#include "app/net/error_detail.h"
#include "app/settings/settings_store.h"
#include "app/update/update_controller.h"

namespace tovrin::app {

// A nickname wins over the username. An id found in neither map clears the target, so the name
// from an earlier action can't be taken for this one.
void ControllerActions::_aimAt(std::int64_t userId) {
  const WorldPtr w = c_.world();
  if (const QString* nick = w->nicknames.find(userId))
    c_.adminTarget_ = *nick;
  else if (const User* user = w->users.find(userId))
    c_.adminTarget_ = user->username;
  else
    c_.adminTarget_.reset();
}

void ControllerActions::adminKick(std::int64_t userId) {
  _aimAt(userId);
  c_.send(ClientMsg(ClientVoiceKick{userId}));
}

void ControllerActions::adminMute(std::int64_t userId) {
  _aimAt(userId);
  c_.send(ClientMsg(ClientVoiceMute{userId}));
}

void ControllerActions::setAdmin(std::int64_t userId, bool on) {
  _aimAt(userId);
  c_.send(ClientMsg(ClientSetAdmin{userId, on}));
}

void ControllerActions::decidePasswordReset(const QString& resetId, const QString& username, bool approve) {
  // The caller already has the username, so no lookup by id is needed here.
  c_.adminTarget_ = username;
  c_.send(ClientMsg(ClientPasswordResetDecide{resetId, approve}));
}

void ControllerActions::setVoiceRecordable(bool allowed) {
  if (!c_.voiceRecordableEditable() || allowed == c_.voiceRecordable())
    return;
  log_.info(QStringLiteral("recording: my voice may") + (allowed ? QString() : QStringLiteral(" not")) +
            QStringLiteral(" be recorded"));
  c_.send(ClientMsg(ClientVoiceRecordable{allowed}));
}

void ControllerActions::noteRollback() {
  if (!c_.update_ || c_.rollbackNoted_)
    return;
  // The noted flag is set further down, after a rollback was found, so a call that finds none
  // leaves later calls free to look again.
  const std::optional<RolledBack>& back = c_.update_->rolledBack();
  if (!back)
    return;
  c_.rollbackNoted_ = true;
  log_.warning(QStringLiteral("back on ") + back->from + QStringLiteral("; ") + back->version +
               QStringLiteral(" failed: ") + back->reason);
  c_.update_->setFailedVersion(back->version);
  c_.updateSettings(c_.settings()->copyWith({.failedUpdate = back->version}));
  c_.reports_->rollback(back->version, back->from, back->reason);
}

QCoro::Task<void> ControllerActions::restartAndRejoinCall(std::optional<QString> game) {
  if (!c_.restart_)
    co_return;
  // The controller may be destroyed while this coroutine waits; self turns null then, and c_ must
  // not be touched any more.
  QPointer<AppController> self(&c_);
  log_.info(QStringLiteral("restart: Tovrin restarts to rejoin the call"));
  // The flag has to be stored before the restart, because the next process reads it in
  // ControllerFrames::autoRejoin. A failed save is logged and the restart still goes ahead.
  c_.preferences_->setSettings(c_.settings()->copyWith({.autoRejoin = true, .autoRejoinGame = game}));
  auto saved = co_await c_.deps_.settingsStore.save(c_.settings());
  if (!self)
    co_return;
  if (!saved)
    log_.warning(QStringLiteral("settings not saved: ") + QString::fromStdString(saved.error().code));
  // C++ forbids co_await inside a catch handler, so the exception is kept here and the clean-up
  // that awaits runs after the handler.
  std::exception_ptr failure;
  try {
    auto restart = c_.restart_();
    co_await std::move(restart);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self)
    co_return;
  const Logger restartLog("restart");
  restartLog.warning(QStringLiteral("restart failed: ") + exceptionTypeName(failure));
  // This process goes on running after a failed restart, so the request is taken back; left in
  // place, a later ordinary start would try to rejoin the call.
  c_.preferences_->setSettings(c_.settings()->copyWith({.autoRejoin = false, .autoRejoinGame = std::nullopt}));
  auto cleared = co_await c_.deps_.settingsStore.save(c_.settings());
  if (self && !cleared)
    restartLog.warning(QStringLiteral("restart flag not cleared: ") + QString::fromStdString(cleared.error().code));
  std::rethrow_exception(failure);
}

}  // namespace tovrin::app
