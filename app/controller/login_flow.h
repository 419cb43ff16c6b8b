#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "app/copy/user_line.h"
#include "app/diag/logger.h"
#include "app/proto/rest_bodies.h"
#include "app/settings/session_store.h"
#include "base/clock.h"

class QNetworkAccessManager;

namespace tovrin::app {

class PasswordResetFlow;
class Preferences;
class SettingsStore;

/// The REST calls of logging in and registering, on a client without a token. Tests give their own.
struct AuthCalls {
  std::function<QCoro::Task<AuthResponse>(QUrl server, QString username, QString password)> login;
  std::function<QCoro::Task<AuthResponse>(QUrl server, QString code, QString username, QString password)> register_;
};

/// The login screen's state and operations: log in, register with an invite, and the password
/// reset asked from the login screen. Failures become the login screen's lines. Event-loop thread
/// only; every step after a wait checks that this service is still there.
class LoginFlow {
 public:
  struct Deps {
    QNetworkAccessManager& http;
    base::Timers& timers;
    SessionStore& sessions;
    SettingsStore& settingsStore;
    Preferences& preferences;
    PasswordResetFlow& reset;
    /// Empty: the REST client of the server asked.
    AuthCalls auth;
    std::function<void()> notify;
    /// Opens the session just stored.
    std::function<void(const Session&)> open;
  };

  explicit LoginFlow(Deps deps);

  QCoro::Task<void> login(QString server, QString username, QString password, bool create, QString invite);
  /// Stores the session, the server in the settings, and opens it. Fails when the session
  /// cannot be stored.
  QCoro::Task<void> _openAuth(QUrl server, AuthResponse answer);

  QCoro::Task<void> askPasswordReset(QString server, QString username);
  QCoro::Task<void> completePasswordReset(QString password);
  void clearLoginMessage();

  // The login form's fields and lines.
  const QString& serverText() const { return serverText_; }
  const QString& userNameText() const { return userNameText_; }
  bool busy() const { return busy_; }
  const std::optional<UserLine>& loginMessage() const { return loginMessage_; }
  const std::optional<UserLine>& loginNotice() const { return loginNotice_; }
  /// The form's fields as a stored or opened session gives them; no notice.
  void setServerText(QString server) { serverText_ = std::move(server); }
  void setUserNameText(QString username) { userNameText_ = std::move(username); }
  /// The lines a drop back to the login screen shows; no notice.
  void showLines(std::optional<UserLine> notice, std::optional<UserLine> errorLine);

 private:
  Deps deps_;
  Logger log_{"app"};
  QString serverText_;
  QString userNameText_;
  bool busy_ = false;
  std::optional<UserLine> loginMessage_;
  std::optional<UserLine> loginNotice_;
  std::optional<QUrl> resetServer_;
  // A step that resumes after this service is gone does nothing.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

/// "host" or "host:port" of the address, as the login lines name the server.
QString serverAuthority(const QUrl& server);

}  // namespace tovrin::app
