/*
 * Keeps a session as one JSON text of three strings in the secret box it is given. The box key is
 * fixed at construction, normally built by keyFor from the data folder's path. Loading and saving
 * both pass the box's errors through unusable(), which picks out the two codes that mean signing
 * in works but is not remembered. Both share one flag, so the warning is logged once per store.
 */
#include "app/settings/session_store.h"

#include "app/diag/logger.h"
#include "app/settings/app_paths.h"
#include "app/settings/settings_types.h"

namespace tovrin::app {

namespace {

const Logger kLog("app");

// Strips every trailing slash: "/a//" gives "/a", and "/" gives an empty path.
QString normalizedDir(QString path) {
  while (path.endsWith(QLatin1Char('/'))) {
    path.chop(1);
  }
  return path;
}

}  // namespace

QString Session::toString() const {
  return QStringLiteral("Session(") + username + QStringLiteral(" @ ") + server.toString() + QStringLiteral(")");
}

QString dataDirHash(const QString& path) {
  // An empty path skips the loop and gives "cbf29ce484222325". The result is part of the storage
  // key, so changing any step here would leave earlier sessions unfound.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : normalizedDir(path).toUtf8()) {
    // The cast stops a signed char from sign-extending: byte 0xC3 must not flip the upper 56 bits.
    h ^= std::uint8_t(c);
    h *= 0x100000001b3ULL;
  }
  return QStringLiteral("%1").arg(h, 16, 16, QLatin1Char('0'));
}

// The box is held by reference, so it must outlive the store and any load or save still waiting.
SessionStore::SessionStore(QString key, SecureSecretBox& box) : key_(std::move(key)), box_(box) {}

QString SessionStore::keyFor(const QString& dataDirectory, const QString& defaultDataDirectory) {
  if (normalizedDir(dataDirectory) == normalizedDir(defaultDataDirectory)) {
    return QStringLiteral("tovrin.session");
  }
  return QStringLiteral("tovrin.session.") + dataDirHash(dataDirectory);
}

QString SessionStore::keyFor(const QString& dataDirectory) {
  return keyFor(dataDirectory, defaultAppDataPath());
}

void SessionStore::noteNoKeyring(const base::Error& why) {
  if (!noKeyringLogged_) {
    noKeyringLogged_ = true;
    kLog.warning(why.code == kKeyringRefused
                     ? QStringLiteral("the keyring was refused; the session is not remembered")
                     : QStringLiteral("no secure storage on this desktop; the session is not remembered"));
  }
}

bool SessionStore::unusable(const base::Error& error) {
  // A cancelled keyring prompt leaves the user where a missing keyring does: signed in, not remembered.
  return error.code == kNoKeyring || error.code == kKeyringRefused;
}

QCoro::Task<base::Result<std::optional<Session>>> SessionStore::load() {
  auto reading = box_.read(key_);
  base::Result<std::optional<QString>> stored = co_await reading;
  if (!stored.ok()) {
    if (unusable(stored.error())) {
      noteNoKeyring(stored.error());
      co_return std::optional<Session>();
    }
    co_return stored.error();
  }
  if (!stored.value()) {
    co_return std::optional<Session>();
  }
  // With exceptions off, damaged text gives a discarded value instead of throwing through the
  // coroutine.
  Json j = Json::parse(stored.value()->toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    co_return std::optional<Session>();
  }
  auto server = j.find("server");
  auto username = j.find("username");
  auto token = j.find("token");
  if (server == j.end() || username == j.end() || token == j.end() || !server->is_string() || !username->is_string() ||
      !token->is_string()) {
    co_return std::optional<Session>();
  }
  QUrl url(QString::fromStdString(server->get<std::string>()), QUrl::StrictMode);
  if (!url.isValid()) {
    co_return std::optional<Session>();
  }
  // An empty token is passed on as it is, so callers must check for a dropped session.
  co_return std::optional<Session>(Session{url, QString::fromStdString(username->get<std::string>()),
                                           QString::fromStdString(token->get<std::string>())});
}

// The session is taken by value because its token is read again after the wait.
QCoro::Task<base::Result<SessionSaved>> SessionStore::save(Session session) {
  Json j = Json::object();
  j["server"] = session.server.toString().toStdString();
  j["username"] = session.username.toStdString();
  j["token"] = session.token.toStdString();
  auto writing = box_.write(key_, QString::fromStdString(j.dump()));
  base::Result<void> written = co_await writing;
  if (written.ok()) {
    co_return SessionSaved::stored;
  }
  if (unusable(written.error()) && !session.token.isEmpty()) {
    noteNoKeyring(written.error());
    co_return SessionSaved::notRemembered;
  }
  co_return written.error();
}

}  // namespace tovrin::app
