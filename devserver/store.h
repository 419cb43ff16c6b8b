#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovrin::devserver {

using Json = nlohmann::ordered_json;

/// Everything the community server knows, as one JSON document in the wire's own shapes, so that
/// `--data` can keep it across restarts with one write. Passwords are kept as salted PBKDF2 hashes
/// and session tokens as SHA-256 hashes: the file never holds a secret in the clear.
class Store {
 public:
  explicit Store(QString dataFile = {});

  /// Loads the data file when there is one; false (with `error` set) when it exists but is unusable.
  bool load(std::string* error);
  void save();

  // Accounts and sessions.
  std::optional<Json> userByName(const std::string& username) const;
  std::optional<Json> userById(std::int64_t id) const;
  Json publicUser(const Json& user) const { return Json{{"id", user["id"]}, {"username", user["username"]}}; }
  Json addUser(const std::string& username, const std::string& password, bool admin);
  /// A member who is listed but cannot sign in (no password): for large test communities.
  Json addMember(const std::string& username);
  bool checkPassword(const Json& user, const std::string& password) const;
  void setPassword(std::int64_t userId, const std::string& password);
  /// A fresh random session token for the user; only its hash is kept.
  std::string openSession(std::int64_t userId);
  std::optional<std::int64_t> sessionUser(const std::string& token) const;
  /// Drops every session of the user.
  void endSessions(std::int64_t userId);
  bool isAdmin(std::int64_t userId) const;
  void setAdmin(std::int64_t userId, bool on);
  Json adminIds() const;
  /// A fresh invite code by `by`, kept as unused.
  std::string addInvite(std::int64_t by);
  /// The password-reset requests still waiting for an admin, in the wire's shape.
  Json pendingResets();

  // Channels and messages.
  Json& channels() { return db_["channels"]; }
  Json* channel(std::int64_t id);
  Json addChannel(const std::string& name, const std::string& kind);
  Json& messages(std::int64_t channelId);
  Json* message(std::int64_t id, std::int64_t* channelId = nullptr);
  std::int64_t nextId(const char* counter);

  Json& db() { return db_; }
  std::int64_t now() const;

 private:
  QString dataFile_;
  Json db_;
};

QByteArray randomHex(int bytes);
std::string sha256Hex(const std::string& text);

}  // namespace tovrin::devserver
