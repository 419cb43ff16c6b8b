#pragma once

#include <QString>
#include <QUrl>

#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/copy/user_line.h"
#include "app/net/failure_of.h"

namespace tovrin::app {

/// A login or registration the form allows to go to the server.
struct LoginForm {
  QUrl server;
  QString code;  // empty: a plain login
  QString username;
  QString password;
};

/// Checks the login form as the user filled it: the request to make, or the line to show under
/// the form. Only the code of a pasted invite link is used.
std::variant<LoginForm, UserLine> checkLogin(const QString& server, const QString& username, const QString& password,
                                             bool create, const QString& invite);

/// The session store refused the new session: the login fails with the storage's code.
struct SessionSaveFailure : WordedFailure {
  explicit SessionSaveFailure(const std::string& code)
      : WordedFailure(Failure::platformCall(QString::fromStdString(code)), code), code(code) {}
  std::string code;
};

}  // namespace tovrin::app
