/*
 * Carries the login screen's operations from typed text to an opened session, with the controller
 * holding the shared state: the busy flag, the message and notice, and the typed server and name.
 * Logging in and finishing a password reset both end in _openAuth, which stores the session before
 * opening it. askPasswordReset has to run first, since it records the server that
 * completePasswordReset uses. After a wait the controller is checked through a QPointer before it
 * is touched again.
 */
#include "app/boot/login_flow.h"

#include <QPointer>

#include "app/boot/app_controller.h"
#include "app/boot/login_form.h"
#include "app/boot/password_reset_flow.h"
#include "app/boot/preferences.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/net/error_detail.h"
#include "app/settings/settings_store.h"

namespace tovrin::app {

QString serverAuthority(const QUrl& server) {
  // QUrl gives port -1 when the address names none, so a host with port 8443 reads host:8443 and
  // one without reads just host.
  return server.port() < 0 ? server.host() : server.host() + QLatin1Char(':') + QString::number(server.port());
}

QCoro::Task<void> LoginFlow::login(QString server, QString username, QString password, bool create, QString invite) {
  AppController& c = c_;
  if (c.busy_)
    co_return;
  c.loginNotice_.reset();
  const auto checked = checkLogin(server, username, password, create, invite);
  if (const auto* line = std::get_if<UserLine>(&checked)) {
    c.loginMessage_ = *line;
    emit c.changed();
    co_return;
  }
  const LoginForm request = std::get<LoginForm>(checked);
  c.busy_ = true;
  c.loginMessage_.reset();
  c.serverText_ = server;
  c.userNameText_ = username;
  emit c.changed();

  QPointer<AppController> self(&c);
  // The code decides, not the create flag: a login with an invite code filled in registers even
  // when create is false.
  const bool registering = !request.code.isEmpty();
  // Kept past the catch so that the controller is checked before the failure is logged or shown.
  std::exception_ptr failure;
  try {
    auto call = registering ? c.deps_.auth.register_(request.server, request.code, request.username, request.password)
                            : c.deps_.auth.login(request.server, request.username, request.password);
    AuthResponse answer = co_await std::move(call);
    if (!self)
      co_return;
    co_await _openAuth(request.server, std::move(answer));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self)
    co_return;
  if (failure) {
    log_.warning(QStringLiteral("login failed: ") + errorDetailCore(failure));
    c.loginMessage_ = errorLine(failureOf(failure), registering ? ErrorContext::register_ : ErrorContext::login,
                                serverAuthority(request.server));
  }
  c.busy_ = false;
  emit c.changed();
}

QCoro::Task<void> LoginFlow::_openAuth(QUrl server, AuthResponse answer) {
  AppController& c = c_;
  QPointer<AppController> self(&c);
  const Session session{server, answer.user.username, answer.token};
  auto saveTask = c.deps_.sessions.save(session);
  auto saved = co_await std::move(saveTask);
  if (!self)
    co_return;
  if (!saved) {
    // Which way the secure storage refused; neither part carries the secret.
    log_.warning(QStringLiteral("session not saved: ") + QString::fromStdString(saved.error().code) +
                 QStringLiteral(" (") + QString::fromStdString(saved.error().message) + QLatin1Char(')'));
    // Thrown to the caller, which turns it into a login message; the settings stay untouched and
    // nothing is opened.
    throw SessionSaveFailure(saved.error().code);
  }
  c.preferences_->setSettings(c.settings()->copyWith({.server = server.toString()}));
  auto written = co_await c.deps_.settingsStore.save(c.settings());
  if (!self)
    co_return;
  // Unlike an unsaved session, unsaved settings do not stop the login: the session is opened
  // anyway.
  if (!written)
    log_.warning(QStringLiteral("settings not saved: ") + QString::fromStdString(written.error().code));
  // Cleared before opening, so the controller is not marked busy when _open starts.
  c.busy_ = false;
  c._open(session);
}

QCoro::Task<void> LoginFlow::askPasswordReset(QString server, QString username) {
  AppController& c = c_;
  if (c.resetFlow_->busy())
    co_return;
  const std::optional<QUrl> uri = AppController::normalizeServer(server);
  c.loginNotice_.reset();
  if (!uri) {
    c.loginMessage_ = loginBadAddressLine();
    emit c.changed();
    co_return;
  }
  // A name of only spaces counts as empty here, while login passes the name on untrimmed.
  const QString name = username.trimmed();
  if (name.isEmpty()) {
    c.loginMessage_ = loginEnterLine();
    emit c.changed();
    co_return;
  }
  c.loginMessage_.reset();
  c.serverText_ = server;
  c.userNameText_ = name;
  resetServer_ = *uri;
  emit c.changed();
  auto api = std::make_shared<const TovrinApi>(*uri, c.deps_.http, std::nullopt, c.deps_.timers);
  co_await c.resetFlow_->ask(resetCallsOn(std::move(api)), name);
}

QCoro::Task<void> LoginFlow::completePasswordReset(QString password) {
  AppController& c = c_;
  if (!resetServer_)
    co_return;
  // Copied before the wait, because another askPasswordReset could replace resetServer_ meanwhile.
  const QUrl server = *resetServer_;
  QPointer<AppController> self(&c);
  auto completing = c.resetFlow_->complete(std::move(password));
  const std::optional<AuthResponse> auth = co_await std::move(completing);
  // Without an answer there is no session to open, and no message is set here.
  if (!self || !auth)
    co_return;
  std::exception_ptr failure;
  try {
    co_await _openAuth(server, *auth);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !failure)
    co_return;
  log_.warning(QStringLiteral("login after the reset not saved: ") + errorDetailCore(failure));
  c.loginMessage_ = errorLine(failureOf(failure), ErrorContext::login, serverAuthority(server));
  emit c.changed();
}

void LoginFlow::clearLoginMessage() {
  AppController& c = c_;
  c.resetFlow_->clearError();
  if (c.loginMessage_ || c.loginNotice_) {
    c.loginMessage_.reset();
    c.loginNotice_.reset();
    emit c.changed();
  }
}

}  // namespace tovrin::app
