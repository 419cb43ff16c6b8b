#pragma once

#include <QString>
#include <QUrl>

#include <optional>

#include <qcoro6/qcoro/qcorotask.h>

#include "app/settings/secure_secret_box.h"
#include "base/result.h"

namespace tovrin::app {

/// The signed-in session; an empty token stands for a dropped one.
struct Session {
  QUrl server;
  QString username;
  QString token;

  /// Never shows the token, so a session can be logged.
  QString toString() const;
  Session withoutToken() const { return Session{server, username, QString()}; }
  bool operator==(const Session&) const = default;
};

/// FNV-1a 64 of the folder path's UTF-8 bytes (trailing "/" removed), 16 lower-case hex digits.
QString dataDirHash(const QString& path);

enum class SessionSaved {
  stored,
  /// No secure storage on this desktop: the session lives for this run only.
  notRemembered,
};

/// Keeps the session in secure storage under one key per application-data folder, so two
/// installations keep separate logins. The token is never written anywhere else.
class SessionStore {
 public:
  SessionStore(QString key, SecureSecretBox& box);

  /// "tovrin.session" for the default folder, else that followed by "." and the folder's hash.
  /// Paths are compared as spelled (Linux paths are case-sensitive).
  static QString keyFor(const QString& dataDirectory, const QString& defaultDataDirectory);
  static QString keyFor(const QString& dataDirectory);

  const QString& key() const { return key_; }

  /// none for nothing stored, damaged content or no secure storage here; fails only with other
  /// failures of the secure storage.
  QCoro::Task<base::Result<std::optional<Session>>> load();
  /// Replaces the stored session. Without secure storage a session with a token is not
  /// remembered (said once in the log); clearing a token there fails, since an earlier run may
  /// have stored one that cannot be reached now.
  QCoro::Task<base::Result<SessionSaved>> save(Session session);

 private:
  void noteNoKeyring(const base::Error& why);
  static bool unusable(const base::Error& error);

  QString key_;
  SecureSecretBox& box_;
  bool noKeyringLogged_ = false;
};

}  // namespace tovrin::app
