/*
 * Turns the login screen's input into an opened session, by password, invite code or approved
 * password reset. login() checks the form, calls the server and hands the answer to _openAuth();
 * completePasswordReset() reaches the same step for the server that askPasswordReset() remembered.
 * _openAuth() stores the session before opening it, so one that cannot be stored is not opened.
 * Coroutines that use members after a wait hold a weak pointer to alive_ and stop once it has
 * expired.
 */
#include "app/controller/login_flow.h"

#include <QNetworkAccessManager>

#include "app/controller/login_form.h"
#include "app/controller/password_reset_flow.h"
#include "app/controller/preferences.h"
#include "app/controller/server_address.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/net/error_detail.h"
#include "app/net/task_tools.h"
#include "app/net/tovrin_api.h"
#include "app/settings/settings_store.h"

namespace tovrin::app {

namespace {

// Each call builds its client as a local of the coroutine, which keeps it alive until the answer
// has come. Handing back the inner task without awaiting it would destroy the client first.
AuthCalls restAuth(QNetworkAccessManager& http, base::Timers& timers) {
  AuthCalls calls;
  calls.login = [&http, &timers](QUrl server, QString username, QString password) -> QCoro::Task<AuthResponse> {
    const TovrinApi api(std::move(server), http, std::nullopt, timers);
    co_return co_await api.login(username, password);
  };
  calls.register_ = [&http, &timers](QUrl server, QString code, QString username,
                                     QString password) -> QCoro::Task<AuthResponse> {
    const TovrinApi api(std::move(server), http, std::nullopt, timers);
    co_return co_await api.register_(code, username, password);
  };
  return calls;
}

}  // namespace

QString serverAuthority(const QUrl& server) {
  // QUrl::port() gives -1 when the address names no port: port 8443 yields "host:8443", none
  // yields "host".
  return server.port() < 0 ? server.host() : server.host() + QLatin1Char(':') + QString::number(server.port());
}

LoginFlow::LoginFlow(Deps deps) : deps_(std::move(deps)), serverText_(QString::fromLatin1(kDefaultServer)) {
  // One missing call replaces both, so a test has to supply the pair.
  if (!deps_.auth.login || !deps_.auth.register_)
    deps_.auth = restAuth(deps_.http, deps_.timers);
}

void LoginFlow::showLines(std::optional<UserLine> notice, std::optional<UserLine> errorLine) {
  loginMessage_ = std::move(errorLine);
  loginNotice_ = std::move(notice);
}

QCoro::Task<void> LoginFlow::login(QString server, QString username, QString password, bool create, QString invite) {
  if (busy_)
    co_return;
  loginNotice_.reset();
  const auto checked = checkLogin(server, username, password, create, invite);
  if (const auto* line = std::get_if<UserLine>(&checked)) {
    loginMessage_ = *line;
    deps_.notify();
    co_return;
  }
  const LoginForm request = std::get<LoginForm>(checked);
  // Set only once the form is valid, so a rejected form does not leave the screen busy. Nothing is
  // awaited since the check at the top, so two logins cannot both pass it.
  busy_ = true;
  loginMessage_.reset();
  // The form keeps the address as typed, while the request uses the normalized one.
  serverText_ = server;
  userNameText_ = username;
  deps_.notify();

  const std::weak_ptr<const bool> self = alive_;
  const bool registering = !request.code.isEmpty();
  std::exception_ptr failure;
  try {
    auto call = registering ? deps_.auth.register_(request.server, request.code, request.username, request.password)
                            : deps_.auth.login(request.server, request.username, request.password);
    AuthResponse answer = co_await std::move(call);
    if (self.expired())
      co_return;
    co_await _openAuth(request.server, std::move(answer));
  } catch (...) {
    // The handler touches no member, since the exception may arrive after this object is gone; the
    // expiry check has to come first.
    failure = std::current_exception();
  }
  if (self.expired())
    co_return;
  if (failure) {
    log_.warning(QStringLiteral("login failed: ") + errorDetailCore(failure));
    loginMessage_ = errorLine(failureOf(failure), registering ? ErrorContext::register_ : ErrorContext::login,
                              serverAuthority(request.server));
  }
  busy_ = false;
  deps_.notify();
}

QCoro::Task<void> LoginFlow::_openAuth(QUrl server, AuthResponse answer) {
  const std::weak_ptr<const bool> self = alive_;
  // The name comes from the server's answer, not from the form.
  const Session session{server, answer.user.username, answer.token};
  auto saveTask = deps_.sessions.save(session);
  auto saved = co_await std::move(saveTask);
  if (self.expired())
    co_return;
  if (!saved) {
    // Which way the secure storage refused; neither part carries the secret.
    log_.warning(QStringLiteral("session not saved: ") + QString::fromStdString(saved.error().code) +
                 QStringLiteral(" (") + QString::fromStdString(saved.error().message) + QLatin1Char(')'));
    throw SessionSaveFailure(saved.error().code);
  }
  deps_.preferences.setSettings(deps_.preferences.settings()->copyWith({.server = server.toString()}));
  auto written = co_await deps_.settingsStore.save(deps_.preferences.settings());
  if (self.expired())
    co_return;
  // Unlike an unsaved session, unsaved settings are only logged and the login goes on.
  if (!written)
    log_.warning(QStringLiteral("settings not saved: ") + QString::fromStdString(written.error().code));
  // Cleared before open runs, so whatever that triggers sees the login as finished.
  busy_ = false;
  deps_.open(session);
}

QCoro::Task<void> LoginFlow::askPasswordReset(QString server, QString username) {
  if (deps_.reset.busy())
    co_return;
  const std::optional<QUrl> uri = normalizeServer(server);
  loginNotice_.reset();
  if (!uri) {
    loginMessage_ = loginBadAddressLine();
    deps_.notify();
    co_return;
  }
  const QString name = username.trimmed();
  if (name.isEmpty()) {
    loginMessage_ = loginEnterLine();
    deps_.notify();
    co_return;
  }
  loginMessage_.reset();
  serverText_ = server;
  userNameText_ = name;
  // Kept for completePasswordReset, which is given only the password.
  resetServer_ = *uri;
  deps_.notify();
  auto api = std::make_shared<const TovrinApi>(*uri, deps_.http, std::nullopt, deps_.timers);
  co_await deps_.reset.ask(resetCallsOn(std::move(api)), name);
}

QCoro::Task<void> LoginFlow::completePasswordReset(QString password) {
  if (!resetServer_)
    co_return;
  // A copy, so the waits below work on one address even if another ask replaces resetServer_.
  const QUrl server = *resetServer_;
  const std::weak_ptr<const bool> self = alive_;
  auto completing = deps_.reset.complete(std::move(password));
  const std::optional<AuthResponse> auth = co_await std::move(completing);
  if (self.expired() || !auth)
    co_return;
  // caught() turns a storage failure into a value, so it ends as a line on the login screen
  // instead of leaving this coroutine.
  auto opening = caught(_openAuth(server, *auth));
  const base::Caught<void> opened = co_await std::move(opening);
  const std::exception_ptr failure = opened.error();
  if (self.expired() || !failure)
    co_return;
  log_.warning(QStringLiteral("login after the reset not saved: ") + errorDetailCore(failure));
  loginMessage_ = errorLine(failureOf(failure), ErrorContext::login, serverAuthority(server));
  deps_.notify();
}

void LoginFlow::clearLoginMessage() {
  deps_.reset.clearError();
  if (loginMessage_ || loginNotice_) {
    loginMessage_.reset();
    loginNotice_.reset();
    deps_.notify();
  }
}

}  // namespace tovrin::app
