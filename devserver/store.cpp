/*
 * Keeps accounts, sessions, channels, messages and invites in one JSON document and finds entries
 * by walking its arrays or by key. load() lays a data file over the empty document, the other
 * methods change it in memory, and nothing reaches the disk until save() is called. Some lookups
 * return copies and others pointers or references into the document, which decides whether a
 * caller's edit is kept. Ids come from counters stored in the same document, so numbering
 * continues after a reload.
 */
#include "devserver/store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSaveFile>

namespace tovrin::devserver {

namespace {
// The round count is not stored with the hashes, so changing it makes every password already in a
// data file fail checkPassword().
constexpr int kPbkdf2Rounds = 20000;

// The salt goes in as its hex text, not as decoded bytes, and every caller must keep to that. The
// 32-byte key comes back as 64 hex characters.
QByteArray derive(const std::string& password, const QByteArray& salt) {
  return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, QByteArray::fromStdString(password), salt,
                                            kPbkdf2Rounds, 32)
      .toHex();
}

// Every top-level key is present from the start. The const lookups rely on this, since operator[]
// on a const Json must not be given a missing key.
Json emptyDb() {
  return Json{{"counters", Json::object()}, {"users", Json::array()},     {"sessions", Json::object()},
              {"channels", Json::array()},  {"messages", Json::object()}, {"files", Json::object()},
              {"invites", Json::array()},   {"feedback", Json::array()},  {"reports", Json::array()},
              {"logs", Json::array()},      {"resets", Json::array()},    {"profiles", Json::object()},
              {"muted", Json::object()}};
}
}  // namespace

// `bytes` must be a multiple of 4, as the buffer is filled in 32-bit words: 16 bytes are 4 words
// and give 32 hex characters.
QByteArray randomHex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
  return raw.toHex();
}

std::string sha256Hex(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

Store::Store(QString dataFile) : dataFile_(std::move(dataFile)), db_(emptyDb()) {}

bool Store::load(std::string* error) {
  // No file name, or a file not there yet, counts as success and leaves the empty document in
  // place.
  if (dataFile_.isEmpty() || !QFile::exists(dataFile_))
    return true;
  QFile file(dataFile_);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = "cannot read " + dataFile_.toStdString();
    return false;
  }
  const QByteArray bytes = file.readAll();
  // The last argument turns parse exceptions off. Broken text then gives a discarded value, which
  // is not an object and is caught by the next test.
  Json loaded = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!loaded.is_object()) {
    *error = dataFile_.toStdString() + " is not a JSON object";
    return false;
  }
  // Starting from the empty document gives a file that lacks some top-level keys their defaults.
  // Keys present in the file replace the default whole, with no deeper merge.
  Json merged = emptyDb();
  for (auto& [key, value] : loaded.items())
    merged[key] = value;
  // The document is replaced only after the file has been read and parsed, so a failed load leaves
  // it unchanged.
  db_ = std::move(merged);
  return true;
}

void Store::save() {
  if (dataFile_.isEmpty())
    return;
  // QSaveFile writes to a temporary file and puts it in place on commit(), so an interrupted write
  // leaves the former data file whole.
  QSaveFile file(dataFile_);
  if (!file.open(QIODevice::WriteOnly))
    return;
  const std::string text = db_.dump(1);
  file.write(text.data(), static_cast<qint64>(text.size()));
  file.commit();
}

std::int64_t Store::now() const {
  return QDateTime::currentMSecsSinceEpoch();
}

// Each counter name has its own sequence. An unused one reads as 0, so the first id is 1.
std::int64_t Store::nextId(const char* counter) {
  Json& c = db_["counters"];
  const std::int64_t id = c.value(counter, std::int64_t{0}) + 1;
  c[counter] = id;
  return id;
}

// Returns a copy: changing it does not change the stored user, which is why setPassword() and
// setAdmin() walk the array themselves.
std::optional<Json> Store::userByName(const std::string& username) const {
  for (const Json& u : db_["users"]) {
    if (u["username"] == username)
      return u;
  }
  return std::nullopt;
}

std::optional<Json> Store::userById(std::int64_t id) const {
  for (const Json& u : db_["users"]) {
    if (u["id"] == id)
      return u;
  }
  return std::nullopt;
}

// The returned object includes salt and hash, so pass it through publicUser() before sending it to
// a client.
Json Store::addUser(const std::string& username, const std::string& password, bool admin) {
  const QByteArray salt = randomHex(16);
  Json user{{"id", nextId("user")},
            {"username", username},
            {"salt", salt.toStdString()},
            {"hash", derive(password, salt).toStdString()},
            {"admin", admin}};
  db_["users"].push_back(user);
  return user;
}

Json Store::addMember(const std::string& username) {
  Json user{{"id", nextId("user")}, {"username", username}, {"salt", ""}, {"hash", ""}, {"admin", false}};
  db_["users"].push_back(user);
  return user;
}

bool Store::checkPassword(const Json& user, const std::string& password) const {
  const QByteArray want = QByteArray::fromStdString(user.value("hash", std::string()));
  if (want.isEmpty())
    return false;  // a member without a password never signs in
  const QByteArray got = derive(password, QByteArray::fromStdString(user.value("salt", std::string())));
  // Constant-time compare: the login must not tell how much of a guess was right.
  if (want.size() != got.size())
    return false;
  // Differences are gathered over the whole length with no early exit; `diff` stays 0 only if
  // every character matches.
  unsigned diff = 0;
  for (qsizetype i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned>(want[i] ^ got[i]);
  return diff == 0;
}

// Makes a new salt with each change. Open sessions are left alone; endSessions() is the call that
// drops them.
void Store::setPassword(std::int64_t userId, const std::string& password) {
  for (Json& u : db_["users"]) {
    if (u["id"] == userId) {
      const QByteArray salt = randomHex(16);
      u["salt"] = salt.toStdString();
      u["hash"] = derive(password, salt).toStdString();
    }
  }
}

// The caller gets the only clear copy of the token. The document is keyed by its hash, so
// sessionUser() must hash a token before looking it up.
std::string Store::openSession(std::int64_t userId) {
  const std::string token = randomHex(32).toStdString();
  db_["sessions"][sha256Hex(token)] = userId;
  return token;
}

std::optional<std::int64_t> Store::sessionUser(const std::string& token) const {
  if (token.empty())
    return std::nullopt;
  const Json& sessions = db_["sessions"];
  const auto it = sessions.find(sha256Hex(token));
  if (it == sessions.end() || !it->is_number_integer())
    return std::nullopt;
  return it->get<std::int64_t>();
}

void Store::endSessions(std::int64_t userId) {
  Json& sessions = db_["sessions"];
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (*it == userId) {
      // erase() returns the entry after the removed one, so the iterator must not be advanced
      // again in this branch.
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

bool Store::isAdmin(std::int64_t userId) const {
  const auto user = userById(userId);
  return user && user->value("admin", false);
}

void Store::setAdmin(std::int64_t userId, bool on) {
  for (Json& u : db_["users"]) {
    if (u["id"] == userId)
      u["admin"] = on;
  }
}

Json Store::adminIds() const {
  Json ids = Json::array();
  for (const Json& u : db_["users"]) {
    if (u.value("admin", false))
      ids.push_back(u["id"]);
  }
  return ids;
}

std::string Store::addInvite(std::int64_t by) {
  // I, O, 0 and 1 are left out because they are easily confused. That leaves 32 characters, and
  // `sizeof - 1` keeps the closing null out of the draw.
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (int i = 0; i < 9; ++i) {
    // Index 4 is the dash, so a code has the form ABCD-EFGH.
    code += i == 4 ? '-' : kAlphabet[QRandomGenerator::system()->bounded(static_cast<int>(sizeof kAlphabet - 1))];
  }
  db_["invites"].push_back(Json{{"code", code}, {"by", by}, {"created_at", now()}, {"used", false}});
  return code;
}

Json Store::pendingResets() {
  Json list = Json::array();
  for (const Json& r : db_["resets"]) {
    // Expired requests are skipped but stay in the document. One that expires at this very
    // millisecond is still listed.
    if (r["state"] != "pending" || r["expires_at"].get<std::int64_t>() < now())
      continue;
    list.push_back(Json{{"id", r["id"]},
                        {"user", r["user"]},
                        {"username", r["username"]},
                        {"code", r["code"]},
                        {"asked_at", r["asked_at"]},
                        {"expires_at", r["expires_at"]}});
  }
  return list;
}

// The pointer leads into the channel array, so edits are kept, but addChannel() may move the array
// and leave the pointer dangling.
Json* Store::channel(std::int64_t id) {
  for (Json& c : db_["channels"]) {
    if (c["id"] == id)
      return &c;
  }
  return nullptr;
}

Json Store::addChannel(const std::string& name, const std::string& kind) {
  // The position is the number of channels before this one is added: 0 for the first, 1 for the
  // second.
  Json c{{"id", nextId("channel")},
         {"name", name},
         {"kind", kind},
         {"position", static_cast<std::int64_t>(db_["channels"].size())}};
  db_["channels"].push_back(c);
  return c;
}

// Creates the list on first use, so even a read adds an empty one. ordered_json keeps object
// entries in a vector, so do not hold the reference across a call that may add another channel's
// list.
Json& Store::messages(std::int64_t channelId) {
  Json& all = db_["messages"];
  const std::string key = std::to_string(channelId);
  if (!all.contains(key))
    all[key] = Json::array();
  return all[key];
}

// Searches the lists of all channels, since a message id alone does not tell its channel.
// `channelId` is written only on a hit, from the list's key: "12" becomes 12.
Json* Store::message(std::int64_t id, std::int64_t* channelId) {
  for (auto& [key, list] : db_["messages"].items()) {
    for (Json& m : list) {
      if (m["id"] == id) {
        if (channelId)
          *channelId = std::stoll(key);
        return &m;
      }
    }
  }
  return nullptr;
}

}  // namespace tovrin::devserver
