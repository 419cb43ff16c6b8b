#pragma once

#include <QString>
#include <QUrl>

#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/copy/failure.h"
#include "app/copy/user_line.h"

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
struct SessionSaveFailure : std::runtime_error {
  explicit SessionSaveFailure(const std::string& code) : std::runtime_error(code), code(code) {}
  std::string code;
};

/// What the user-facing lines need of a caught failure.
Failure failureOf(const std::exception_ptr& failure);

}  // namespace tovrin::app
