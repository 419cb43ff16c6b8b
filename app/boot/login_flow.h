#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

#include "app/diag/logger.h"
#include "app/proto/rest_bodies.h"

namespace tovrin::app {

class AppController;

/// The login screen's operations for the controller: log in, register with an invite, and the
/// password reset asked from the login screen. Failures become the login screen's lines.
/// Event-loop thread only; every step after a wait checks that the controller is still there.
class LoginFlow {
 public:
  explicit LoginFlow(AppController& controller) : c_(controller) {}

  QCoro::Task<void> login(QString server, QString username, QString password, bool create, QString invite);
  /// Stores the session, the server in the settings, and opens it. Fails when the session
  /// cannot be stored.
  QCoro::Task<void> _openAuth(QUrl server, AuthResponse answer);

  QCoro::Task<void> askPasswordReset(QString server, QString username);
  QCoro::Task<void> completePasswordReset(QString password);
  void clearLoginMessage();

 private:
  AppController& c_;
  Logger log_{"app"};
  std::optional<QUrl> resetServer_;
};

/// "host" or "host:port" of the address, as the login lines name the server.
QString serverAuthority(const QUrl& server);

}  // namespace tovrin::app
