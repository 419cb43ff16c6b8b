#include "app/controller/session_drop.h"

#include <QPointer>

#include "app/copy/lines.h"
#include "app/net/task_spawn.h"
#include "app/settings/secure_secret_box.h"

namespace tovrin::app {

SessionDrop::SessionDrop(DropSteps& steps, SessionGeneration& generation, QObject* parent)
    : QObject(parent), steps_(steps), generation_(generation) {}

void SessionDrop::sessionRejected(const std::optional<QString>& reason) {
  if (!steps_.session())
    return;
  const UserLine notice = reason == QStringLiteral("password_reset") ? passwordResetOtherDeviceLine() : loggedOutLine();
  spawnNamed(_dropSession(notice), log_, QStringLiteral("session drop failed"));
}

int SessionDrop::_closeLink() {
  steps_.presenceLinkLost();
  steps_.closeStreamSession();
  steps_.closeVoiceSession();
  const int unsent = steps_.endOutbox();
  steps_.closeLink();
  return unsent;
}

QCoro::Task<void> SessionDrop::_dropSession(std::optional<UserLine> notice) {
  generation_.raise();
  const std::optional<Session> old = steps_.session();
  QPointer<SessionDrop> self(this);
  if (old) {
    co_await steps_.pushLoggedOut();
    if (!self)
      co_return;
  }
  steps_.detailedLogsLoggedOut();
  // The outbox logs how many items it could not send; they end with the session.
  _closeLink();
  steps_.forgetPendingMutes();
  steps_.clearSession();
  steps_.resetSessionState();
  steps_.stopVoicePlayer();
  // The login screen shows the notice alone: no line under the form from the session before.
  steps_.showLogin(notice, std::nullopt);
  if (!old)
    co_return;

  auto saved = co_await steps_.saveSession(old->withoutToken());
  if (!self)
    co_return;
  if (!saved && saved.error().code == kNoKeyring) {
    // Without a keyring no login was ever kept here, so there is nothing left to forget.
    log_.info(QStringLiteral("session not cleared: no keyring, nothing was stored"));
  } else if (!saved) {
    log_.warning(QStringLiteral("session not cleared: ") + QString::fromStdString(saved.error().code));
  }
}

}  // namespace tovrin::app
