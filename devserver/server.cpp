#include "devserver/server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtEndian>

#include <cstdio>

namespace tovrin::devserver {

namespace {

constexpr std::int64_t kProtoVersion = 4;
constexpr qsizetype kMaxContent = 2000;
constexpr std::size_t kMaxAttachments = 10;
constexpr std::size_t kMaxReactions = 20;
constexpr std::size_t kMaxPins = 50;
constexpr std::size_t kMaxOpenInvites = 5;
constexpr std::int64_t kResetLifeSecs = 900;
const char* const kUploadTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "audio/ogg"};

HttpResponse ok(const Json& body, int status = 200) {
  return {status, "application/json", QByteArray::fromStdString(body.dump())};
}

HttpResponse fail(int status, const std::string& code, const std::string& message) {
  return ok(Json{{"error", code}, {"message", message}}, status);
}

std::optional<Json> jsonBody(const HttpRequest& request) {
  Json body = Json::parse(request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
  if (!body.is_object())
    return std::nullopt;
  return body;
}

std::optional<std::string> text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer())
    return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::int64_t> decimal(const QString& s) {
  bool good = false;
  const qint64 v = s.toLongLong(&good);
  if (!good)
    return std::nullopt;
  return v;
}

qsizetype utf16Length(const std::string& s) {
  return QString::fromStdString(s).size();
}

std::string lower(const std::string& s) {
  return QString::fromStdString(s).toLower().toStdString();
}

bool goodUsername(const std::string& name) {
  if (name.empty() || name.size() > 32)
    return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

// Width and height of a PNG from its header; 0 for anything else.
std::pair<std::int64_t, std::int64_t> pictureSize(const QByteArray& bytes) {
  if (bytes.size() >= 24 && bytes.startsWith("\x89PNG\r\n\x1a\n") && bytes.mid(12, 4) == "IHDR") {
    return {qFromBigEndian<quint32>(bytes.constData() + 16), qFromBigEndian<quint32>(bytes.constData() + 20)};
  }
  return {0, 0};
}

}  // namespace

Server::Server(Store& store, Rooms& rooms, QObject* parent)
    : QObject(parent),
      store_(store),
      rooms_(rooms),
      http_([this](const HttpRequest& r, std::function<void(HttpResponse)> reply) { handle(r, reply); },
            [this](const HttpRequest& r, QTcpSocket* s) { return onUpgrade(r, s); }, this),
      ws_(QStringLiteral("tovrin-devserver"), QWebSocketServer::NonSecureMode, this),
      startedMs_(QDateTime::currentMSecsSinceEpoch()) {
  connect(&ws_, &QWebSocketServer::newConnection, this, &Server::onWsConnection);
}

bool Server::listen(const QHostAddress& address, quint16 port) {
  return http_.listen(address, port);
}

std::string Server::mintInvite(std::int64_t by) {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (int i = 0; i < 9; ++i) {
    code += i == 4 ? '-' : kAlphabet[QRandomGenerator::system()->bounded(static_cast<int>(sizeof kAlphabet - 1))];
  }
  store_.db()["invites"].push_back(Json{{"code", code}, {"by", by}, {"created_at", store_.now()}, {"used", false}});
  return code;
}

QStringList Server::makeDemo(const QString& passwordFromEnv) {
  QStringList lines;
  if (!store_.db()["users"].empty()) {
    lines << QStringLiteral("demo community kept from the data file");
  } else {
    QString password = passwordFromEnv;
    if (password.isEmpty()) {
      password = QString::fromLatin1(randomHex(8));
      lines << QStringLiteral("demo password: ") + password;
    }
    const Json ann = store_.addUser("ann", password.toStdString(), true);
    store_.addUser("bob", password.toStdString(), false);
    store_.addUser("cat", password.toStdString(), false);
    store_.addChannel("general", "text");
    store_.addChannel("games", "text");
    store_.addChannel("lounge", "voice");
    mintInvite(ann["id"].get<std::int64_t>());
  }
  for (const Json& invite : store_.db()["invites"]) {
    if (!invite["used"].get<bool>()) {
      lines << QStringLiteral("invite code: ") + QString::fromStdString(invite["code"].get<std::string>());
      break;
    }
  }
  changed();
  return lines;
}

bool Server::control(const QString& line, QString* reply) {
  const QStringList words = line.split(' ', Qt::SkipEmptyParts);
  if (words.isEmpty())
    return false;
  const QString& cmd = words[0];
  const int n = words.value(1).toInt();
  if (cmd == "delay") {
    http_.setDelayMs(n);
  } else if (cmd == "drop") {
    http_.dropNext(n);
  } else if (cmd == "truncate") {
    http_.truncateNext(n);
  } else if (cmd == "refuse-ws") {
    refuseWs_ = n;
  } else if (cmd == "stall-ws") {
    stallWs_ = n;
  } else if (cmd == "no-ready") {
    noReady_ = n;
  } else if (cmd == "close-sockets") {
    closeAll();
  } else if (cmd == "restart") {
    broadcast(Json{{"t", "restarting"}});
    closeAll();
    startedMs_ = QDateTime::currentMSecsSinceEpoch();
  } else if (cmd == "diagnostics") {
    debugLogsUntil_ = n > 0 ? std::optional<std::int64_t>(store_.now() + n) : std::nullopt;
  } else if (cmd == "end-session" && words.size() >= 3) {
    const auto user = store_.userByName(words[1].toStdString());
    if (!user)
      return false;
    const std::int64_t id = (*user)["id"].get<std::int64_t>();
    sendToUser(id, Json{{"t", "session_ended"}, {"d", {{"reason", words[2].toStdString()}}}});
    store_.endSessions(id);
    changed();
  } else if (auto answer = rooms_.control(words)) {
    if (reply)
      *reply = *answer;
  } else {
    return false;
  }
  return true;
}

// ---- REST ----

void Server::handle(const HttpRequest& request, const std::function<void(HttpResponse)>& reply) {
  reply(route(request));
}

HttpResponse Server::route(const HttpRequest& request) {
  const QStringList& seg = request.segments;
  const QString head = seg.value(0);
  if (head == "login" || head == "register" || head == "password-reset")
    return account(request, seg);
  if (head == "files" && seg.size() == 2 && request.method == "GET") {
    const Json& files = store_.db()["files"];
    const auto it = files.find(seg[1].toStdString());
    if (it == files.end())
      return fail(404, "not_found", "No such file.");
    return {200, QByteArray::fromStdString((*it)["mime"].get<std::string>()),
            QByteArray::fromBase64(QByteArray::fromStdString((*it)["data"].get<std::string>()))};
  }

  if (head == "dl" && seg.size() == 3 && seg[1] == "app" && request.method == "GET")
    return updateFile(seg[2]);

  const QByteArray auth = request.header("authorization");
  const auto me = auth.startsWith("Bearer ") ? store_.sessionUser(auth.mid(7).toStdString()) : std::nullopt;
  if (!me)
    return fail(401, "unauthorized", "Bad or missing token.");

  if (head == "profile" && seg.size() == 1 && request.method == "PUT")
    return profile(request, *me);
  if (head == "invites" && seg.size() == 1)
    return invites(request, *me);
  if (head == "diagnostics" && seg.size() == 1 && request.method == "GET") {
    Json d = Json::object();
    if (debugLogsUntil_)
      d["debug_logs_until"] = *debugLogsUntil_;
    return ok(d);
  }
  if (head == "channels")
    return channels(request, *me, seg);
  if (head == "upload" && seg.size() == 1 && request.method == "POST")
    return upload(request, *me);
  if (head == "feedback")
    return feedback(request, *me, seg);
  if ((head == "reports" || head == "logs") && seg.size() == 1 && request.method == "POST") {
    const auto body = jsonBody(request);
    if (!body || !text(*body, "kind") || !text(*body, "client_version"))
      return fail(400, "bad_request", "Bad body.");
    const std::int64_t id = store_.nextId(head == "reports" ? "report" : "log");
    Json stored = *body;
    stored["id"] = id;
    stored["by"] = *me;
    store_.db()[head.toStdString()].push_back(stored);
    changed();
    return ok(Json{{"id", id}});
  }
  return fail(404, "not_found", "No such endpoint.");
}

// Only plain file names directly in the folder: the segment is already one decoded segment, so
// refuse anything that could still climb or hide ("..", a leading dot, a separator).
HttpResponse Server::updateFile(const QString& name) const {
  const bool plain = !name.isEmpty() && !name.startsWith('.') && !name.contains('/') && !name.contains('\\');
  QFile file(plain && !updatesDir_.isEmpty() ? QDir(updatesDir_).filePath(name) : QString());
  if (!plain || updatesDir_.isEmpty() || !file.open(QIODevice::ReadOnly))
    return fail(404, "not_found", "No such file.");
  return {200, name.endsWith(".json") ? "application/json" : "application/zip", file.readAll()};
}

Json Server::authResponse(const Json& user) {
  const std::string token = store_.openSession(user["id"].get<std::int64_t>());
  changed();
  return Json{{"token", token}, {"user", store_.publicUser(user)}};
}

HttpResponse Server::account(const HttpRequest& request, const QStringList& seg) {
  const auto body = request.method == "POST" ? jsonBody(request) : std::optional<Json>(Json::object());
  if (!body)
    return fail(400, "bad_request", "The body is not a JSON object.");
  const QString head = seg[0];
  if (head == "login" && seg.size() == 1 && request.method == "POST") {
    const auto name = text(*body, "username");
    const auto password = text(*body, "password");
    if (!name || !password)
      return fail(400, "bad_request", "username and password are required.");
    const auto user = store_.userByName(*name);
    if (!user || !store_.checkPassword(*user, *password)) {
      return fail(401, "bad_credentials", "Wrong user name or password.");
    }
    return ok(authResponse(*user));
  }
  if (head == "register" && seg.size() == 1 && request.method == "POST") {
    const auto code = text(*body, "invite_code");
    const auto name = text(*body, "username");
    const auto password = text(*body, "password");
    if (!code || !name || !password)
      return fail(400, "bad_request", "invite_code, username and password are required.");
    Json* invite = nullptr;
    for (Json& i : store_.db()["invites"]) {
      if (i["code"] == *code && !i["used"].get<bool>())
        invite = &i;
    }
    if (!invite)
      return fail(400, "bad_invite", "This invite is not valid.");
    if (!goodUsername(*name))
      return fail(400, "bad_username", "This user name cannot be used.");
    if (password->size() < 8)
      return fail(400, "weak_password", "The password needs at least 8 characters.");
    if (store_.userByName(*name))
      return fail(409, "username_taken", "This user name is taken.");
    (*invite)["used"] = true;
    const Json user = store_.addUser(*name, *password, false);
    broadcast(Json{{"t", "presence"}, {"d", {{"user", store_.publicUser(user)}, {"online", false}}}});
    return ok(authResponse(user));
  }
  // Password reset: ask, poll, complete; an admin decides over the WebSocket.
  Json& resets = store_.db()["resets"];
  if (seg.size() == 1 && request.method == "POST") {
    const auto name = text(*body, "username");
    if (!name)
      return fail(400, "bad_request", "username is required.");
    const auto user = store_.userByName(*name);
    if (!user)
      return fail(404, "not_found", "No such user.");
    const std::string id = randomHex(8).toStdString();
    const std::string code = QString::number(QRandomGenerator::system()->bounded(100000, 1000000)).toStdString();
    resets.push_back(Json{{"id", id},
                          {"user", (*user)["id"]},
                          {"username", *name},
                          {"code", code},
                          {"asked_at", store_.now()},
                          {"expires_at", store_.now() + kResetLifeSecs * 1000},
                          {"state", "pending"}});
    changed();
    const Json frame{{"t", "password_resets"}, {"d", {{"requests", resetList()}}}};
    for (const Json& admin : store_.adminIds())
      sendToUser(admin.get<std::int64_t>(), frame);
    return ok(Json{{"id", id}, {"code", code}, {"expires_in_secs", kResetLifeSecs}});
  }
  Json* reset = nullptr;
  for (Json& r : resets) {
    if (seg.size() >= 2 && r["id"] == seg[1].toStdString())
      reset = &r;
  }
  if (!reset)
    return fail(404, "not_found", "No such request.");
  if (reset->value("state", std::string()) == "pending" && (*reset)["expires_at"].get<std::int64_t>() < store_.now()) {
    (*reset)["state"] = "expired";
  }
  if (seg.size() == 2 && request.method == "GET") {
    Json state{{"state", (*reset)["state"]}};
    if (reset->contains("decided_by"))
      state["decided_by"] = (*reset)["decided_by"];
    return ok(state);
  }
  if (seg.size() == 3 && seg[2] == "complete" && request.method == "POST") {
    const auto password = text(*body, "password");
    if (!password)
      return fail(400, "bad_request", "password is required.");
    if ((*reset)["state"] != "approved")
      return fail(409, "not_approved", "The request is not approved.");
    if (password->size() < 8)
      return fail(400, "weak_password", "The password needs at least 8 characters.");
    const std::int64_t userId = (*reset)["user"].get<std::int64_t>();
    (*reset)["state"] = "done";
    store_.setPassword(userId, *password);
    sendToUser(userId, Json{{"t", "session_ended"}, {"d", {{"reason", "password_reset"}}}});
    store_.endSessions(userId);
    return ok(authResponse(*store_.userById(userId)));
  }
  return fail(405, "bad_method", "Not allowed here.");
}

Json Server::resetList() const {
  Json list = Json::array();
  for (const Json& r : const_cast<Store&>(store_).db()["resets"]) {
    if (r["state"] != "pending" || r["expires_at"].get<std::int64_t>() < store_.now())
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

HttpResponse Server::profile(const HttpRequest& request, std::int64_t me) {
  const auto body = jsonBody(request);
  if (!body)
    return fail(400, "bad_request", "The body is not a JSON object.");
  Json p{{"user", me}};
  if (const auto accent = text(*body, "accent"); accent && !accent->empty())
    p["accent"] = *accent;
  if (const auto avatar = text(*body, "avatar")) {
    if (!store_.db()["files"].contains(*avatar))
      return fail(400, "attachment_not_found", "No such upload.");
    p["avatar"] = *avatar;
  }
  if (const auto status = text(*body, "status"); status && !status->empty()) {
    if (utf16Length(*status) > 80)
      return fail(400, "status_too_long", "The status is too long.");
    p["status"] = *status;
  }
  store_.db()["profiles"][std::to_string(me)] = p;
  changed();
  broadcast(Json{{"t", "profile_updated"}, {"d", p}});
  return ok(p);
}

HttpResponse Server::invites(const HttpRequest& request, std::int64_t me) {
  auto open = [&] {
    Json list = Json::array();
    for (const Json& i : store_.db()["invites"]) {
      if (i["by"] == me && !i["used"].get<bool>())
        list.push_back(Json{{"code", i["code"]}, {"created_at", i["created_at"]}});
    }
    return list;
  };
  if (request.method == "GET")
    return ok(Json{{"invites", open()}});
  if (request.method == "POST") {
    if (open().size() >= kMaxOpenInvites)
      return fail(409, "too_many_invites", "Too many open invites.");
    const std::string code = mintInvite(me);
    changed();
    return ok(Json{{"code", code}});
  }
  return fail(405, "bad_method", "Not allowed here.");
}

HttpResponse Server::channels(const HttpRequest& request, std::int64_t me, const QStringList& seg) {
  auto nameTaken = [&](const std::string& name) {
    for (const Json& c : store_.channels()) {
      if (lower(c["name"].get<std::string>()) == lower(name))
        return true;
    }
    return false;
  };
  if (seg.size() == 1 && request.method == "POST") {
    if (!store_.isAdmin(me))
      return fail(403, "not_admin", "Only admins make channels.");
    const auto body = jsonBody(request);
    const auto name = body ? text(*body, "name") : std::nullopt;
    const auto kind = body ? text(*body, "kind") : std::nullopt;
    if (!name || name->empty() || !kind || (*kind != "text" && *kind != "voice")) {
      return fail(400, "bad_request", "name and kind are required.");
    }
    if (nameTaken(*name))
      return fail(409, "channel_name_taken", "A channel has this name.");
    const Json c = store_.addChannel(*name, *kind);
    changed();
    broadcast(Json{{"t", "channel_created"}, {"d", {{"channel", c}}}});
    return ok(c);
  }
  const auto id = seg.size() >= 2 ? decimal(seg[1]) : std::nullopt;
  Json* channel = id ? store_.channel(*id) : nullptr;
  if (!channel)
    return fail(404, "channel_not_found", "No such channel.");
  if (seg.size() == 2 && request.method == "PATCH") {
    if (!store_.isAdmin(me))
      return fail(403, "not_admin", "Only admins rename channels.");
    const auto body = jsonBody(request);
    const auto name = body ? text(*body, "name") : std::nullopt;
    if (!name || name->empty())
      return fail(400, "bad_request", "name is required.");
    if (nameTaken(*name) && (*channel)["name"] != *name)
      return fail(409, "channel_name_taken", "A channel has this name.");
    (*channel)["name"] = *name;
    changed();
    broadcast(Json{{"t", "channel_renamed"}, {"d", {{"id", *id}, {"name", *name}}}});
    return ok(*channel);
  }
  if (seg.size() != 3 || request.method != "GET")
    return fail(404, "not_found", "No such endpoint.");
  const Json& all = store_.messages(*id);
  Json page = Json::array();
  bool hasMore = false;
  if (seg[2] == "messages") {
    bool hasBefore = false;
    bool hasLimit = false;
    const auto before = decimal(request.queryValue("before", &hasBefore));
    const auto limitValue = decimal(request.queryValue("limit", &hasLimit));
    if ((hasBefore && !before) || (hasLimit && (!limitValue || *limitValue < 1))) {
      return fail(400, "bad_request", "before and limit are integers.");
    }
    const std::int64_t limit = std::min<std::int64_t>(hasLimit ? *limitValue : 50, 100);
    std::vector<const Json*> older;
    for (const Json& m : all) {
      if (!hasBefore || m["id"].get<std::int64_t>() < *before)
        older.push_back(&m);
    }
    const std::size_t from = older.size() > static_cast<std::size_t>(limit) ? older.size() - limit : 0;
    hasMore = from > 0;
    for (std::size_t i = from; i < older.size(); ++i)
      page.push_back(*older[i]);
  } else if (seg[2] == "pins") {
    for (const Json& m : all) {
      if (m.contains("pin"))
        page.push_back(m);
    }
  } else if (seg[2] == "search") {
    const QString q = request.queryValue("q").trimmed();
    for (const Json& m : all) {
      if (!q.isEmpty() && QString::fromStdString(m["content"].get<std::string>()).contains(q, Qt::CaseInsensitive)) {
        page.push_back(m);
      }
    }
  } else {
    return fail(404, "not_found", "No such endpoint.");
  }
  return ok(Json{{"messages", page}, {"has_more", hasMore}});
}

HttpResponse Server::upload(const HttpRequest& request, std::int64_t me) {
  const std::string mime = request.header("content-type").toStdString();
  bool allowed = false;
  for (const char* type : kUploadTypes)
    allowed = allowed || mime == type;
  if (!allowed)
    return fail(415, "unsupported_media_type", "This kind of file is not accepted.");
  if (request.body.isEmpty())
    return fail(400, "empty_upload", "The file is empty.");
  const std::string id = randomHex(12).toStdString() + (mime == "audio/ogg" ? ".ogg" : "");
  const auto [width, height] = pictureSize(request.body);
  const QString name = request.queryValue("name");
  Json attachment{{"id", id},       {"name", name.isEmpty() ? id : name.toStdString()},
                  {"mime", mime},   {"size", request.body.size()},
                  {"width", width}, {"height", height}};
  store_.db()["files"][id] =
      Json{{"mime", mime}, {"by", me}, {"meta", attachment}, {"data", request.body.toBase64().toStdString()}};
  changed();
  return ok(attachment);
}

HttpResponse Server::feedback(const HttpRequest& request, std::int64_t me, const QStringList& seg) {
  Json& items = store_.db()["feedback"];
  auto view = [&](const Json& item) {
    Json v = item;
    const Json voters = v["voters"];
    v.erase("voters");
    v["votes"] = voters.size();
    v["voted"] = std::find(voters.begin(), voters.end(), Json(me)) != voters.end();
    // Keys in the order readers expect them.
    Json out;
    for (const char* key : {"id", "author_id", "author", "kind", "title", "body", "client_version", "status", "votes",
                            "voted", "created_at", "updated_at"}) {
      out[key] = v[key];
    }
    return out;
  };
  if (seg.size() == 1 && request.method == "GET") {
    Json list = Json::array();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      list.push_back(view(*it));
    return ok(Json{{"items", list}});
  }
  if (seg.size() == 1 && request.method == "POST") {
    const auto body = jsonBody(request);
    const auto kind = body ? text(*body, "kind") : std::nullopt;
    const auto title = body ? text(*body, "title") : std::nullopt;
    const auto version = body ? text(*body, "client_version") : std::nullopt;
    if (!kind || (*kind != "bug" && *kind != "feature") || !title || !version) {
      return fail(400, "bad_request", "kind, title and client_version are required.");
    }
    if (utf16Length(*title) < 3)
      return fail(400, "title_too_short", "The title is too short.");
    const std::string bodyText = text(*body, "body").value_or("");
    if (utf16Length(bodyText) > 4000)
      return fail(400, "body_too_long", "The text is too long.");
    const std::int64_t now = store_.now();
    items.push_back(Json{{"id", store_.nextId("feedback")},
                         {"author_id", me},
                         {"author", store_.userById(me).value_or(Json{{"username", ""}})["username"]},
                         {"kind", *kind},
                         {"title", *title},
                         {"body", bodyText},
                         {"client_version", *version},
                         {"status", "open"},
                         {"voters", Json::array()},
                         {"created_at", now},
                         {"updated_at", now}});
    changed();
    return ok(view(items.back()));
  }
  if (seg.size() == 3 && seg[2] == "vote" && request.method == "POST") {
    const auto id = decimal(seg[1]);
    for (Json& item : items) {
      if (id && item["id"] == *id) {
        Json& voters = item["voters"];
        const auto it = std::find(voters.begin(), voters.end(), Json(me));
        if (it == voters.end()) {
          voters.push_back(me);
        } else {
          voters.erase(it);
        }
        changed();
        return ok(view(item));
      }
    }
    return fail(404, "not_found", "No such feedback.");
  }
  return fail(404, "not_found", "No such endpoint.");
}

// ---- WebSocket hub ----

bool Server::onUpgrade(const HttpRequest& request, QTcpSocket* socket) {
  if (request.path == "/rtc") {
    rooms_.upgrade(socket);  // the room server checks the access token itself
    return true;
  }
  if (request.path != "/ws")
    return false;
  const QByteArray auth = request.header("authorization");
  const auto me = auth.startsWith("Bearer ") ? store_.sessionUser(auth.mid(7).toStdString()) : std::nullopt;
  if (!me || refuseWs_ > 0) {
    if (me)
      --refuseWs_;
    return false;
  }
  if (stallWs_ > 0) {
    // Keep the socket open and never answer: a dial that hangs.
    --stallWs_;
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    return true;
  }
  pendingUpgrades_.insert(socket->peerPort(), *me);
  ws_.handleConnection(socket);
  return true;
}

void Server::onWsConnection() {
  while (QWebSocket* socket = ws_.nextPendingConnection()) {
    const auto it = pendingUpgrades_.find(socket->peerPort());
    if (it == pendingUpgrades_.end()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    const std::int64_t me = it.value();
    pendingUpgrades_.erase(it);
    socket->setParent(this);
    const bool wasOnline = online(me);
    clients_.append({socket, me});
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket, me](const QString& text) { onFrame(socket, me, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket, me] {
      clients_.removeIf([socket](const Client& c) { return c.socket == socket; });
      socket->deleteLater();
      if (!online(me)) {
        if (const auto user = store_.userById(me)) {
          broadcast(Json{{"t", "presence"}, {"d", {{"user", store_.publicUser(*user)}, {"online", false}}}});
        }
      }
    });
    if (noReady_ > 0) {
      --noReady_;
    } else {
      sendTo(socket, readyFrame(me));
    }
    if (!wasOnline) {
      if (const auto user = store_.userById(me)) {
        broadcast(Json{{"t", "presence"}, {"d", {{"user", store_.publicUser(*user)}, {"online", true}}}});
      }
    }
  }
}

Json Server::readyFrame(std::int64_t me) {
  Json& db = store_.db();
  Json users = Json::array();
  Json online = Json::array();
  for (const Json& u : db["users"]) {
    users.push_back(store_.publicUser(u));
    if (this->online(u["id"].get<std::int64_t>()))
      online.push_back(store_.publicUser(u));
  }
  Json profiles = Json::array();
  for (const auto& [key, p] : db["profiles"].items())
    profiles.push_back(p);
  Json voice = Json::array();
  for (const Json& c : db["channels"]) {
    if (c["kind"] == "voice")
      voice.push_back(Json{{"channel_id", c["id"]}, {"members", Json::array()}});
  }
  Json muted = db["muted"].value(std::to_string(me), Json::array());
  Json d{{"proto_version", kProtoVersion},
         {"me", store_.publicUser(*store_.userById(me))},
         {"channels", db["channels"]},
         {"online", online},
         {"activities", Json::array()},
         {"admins", store_.adminIds()},
         {"message_edits", true},
         {"muted_channels", muted},
         {"password_resets", store_.isAdmin(me) ? resetList() : Json::array()},
         {"pins", true},
         {"profiles", profiles},
         {"search", true},
         {"server_started", startedMs_},
         {"statuses", Json::array()},
         {"typing", true},
         {"unrecordable", Json::array()},
         {"upload_types", kUploadTypes},
         {"users", users},
         {"voice", voice}};
  return Json{{"t", "ready"}, {"d", d}};
}

void Server::onFrame(QWebSocket* socket, std::int64_t me, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  const Json frame = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!frame.is_object() || !frame.contains("t") || !frame["t"].is_string()) {
    sendError(socket, "bad_frame", "The frame is not a tagged JSON object.");
    return;
  }
  const Json d = frame.value("d", Json::object());
  if (!d.is_object()) {
    sendError(socket, "bad_frame", "The payload is not an object.");
    return;
  }
  onChatFrame(socket, me, frame["t"].get<std::string>(), d);
}

Json Server::newMessage(std::int64_t me, std::int64_t channelId, const Json& d, std::string* refusal) {
  const Json* channel = store_.channel(channelId);
  const auto content = text(d, "content");
  if (!channel)
    return *refusal = "channel_not_found", Json();
  if ((*channel)["kind"] != "text")
    return *refusal = "not_text_channel", Json();
  if (!content)
    return *refusal = "bad_frame", Json();
  if (utf16Length(*content) > kMaxContent)
    return *refusal = "message_too_long", Json();
  const Json ids = d.value("attachments", Json::array());
  if (!ids.is_array())
    return *refusal = "bad_frame", Json();
  if (ids.size() > kMaxAttachments)
    return *refusal = "too_many_attachments", Json();
  Json attachments = Json::array();
  for (const Json& id : ids) {
    const Json& files = store_.db()["files"];
    if (!id.is_string() || !files.contains(id.get<std::string>()))
      return *refusal = "attachment_not_found", Json();
    attachments.push_back(files[id.get<std::string>()]["meta"]);
  }
  if (QString::fromStdString(*content).trimmed().isEmpty() && attachments.empty()) {
    return *refusal = "empty_message", Json();
  }
  Json m{{"id", store_.nextId("message")},
         {"channel_id", channelId},
         {"author_id", me},
         {"author", store_.userById(me).value()["username"]},
         {"content", *content},
         {"created_at", store_.now()}};
  if (!attachments.empty())
    m["attachments"] = attachments;
  if (const auto replyTo = integer(d, "reply_to")) {
    std::int64_t where = 0;
    const Json* quoted = store_.message(*replyTo, &where);
    if (!quoted || where != channelId)
      return *refusal = "reply_not_found", Json();
    m["reply"] =
        Json{{"id", *replyTo},
             {"author", (*quoted)["author"]},
             {"excerpt", QString::fromStdString((*quoted)["content"].get<std::string>()).left(100).toStdString()}};
  }
  return m;
}

void Server::onChatFrame(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d) {
  if (tag == "ping") {
    const auto id = integer(d, "id");
    if (!id)
      return sendError(socket, "bad_frame", "ping needs an id.");
    return sendTo(socket, Json{{"t", "pong"}, {"d", {{"id", *id}}}});
  }
  if (tag == "msg_send") {
    const auto channelId = integer(d, "channel_id");
    std::string refusal = "bad_frame";
    const Json m = channelId ? newMessage(me, *channelId, d, &refusal) : Json();
    if (m.is_null())
      return sendError(socket, refusal, "The message was not sent.");
    store_.messages(*channelId).push_back(m);
    changed();
    return broadcast(Json{{"t", "msg_new"}, {"d", m}});
  }
  if (tag == "typing") {
    const auto channelId = integer(d, "channel_id");
    if (!channelId || !store_.channel(*channelId))
      return sendError(socket, "channel_not_found", "No such channel.");
    const Json frame{{"t", "typing"}, {"d", {{"channel_id", *channelId}, {"user", me}}}};
    for (const Client& c : clients_) {
      if (c.user != me)
        sendTo(c.socket, frame);
    }
    return;
  }
  if (tag == "status") {
    const auto status = text(d, "status");
    if (!status)
      return sendError(socket, "bad_frame", "status needs a status.");
    return broadcast(Json{{"t", "status"}, {"d", {{"user", me}, {"status", *status}}}});
  }
  if (tag == "activity") {
    Json a{{"user", me}};
    if (const auto name = text(d, "name"))
      a["name"] = *name;
    return broadcast(Json{{"t", "activity"}, {"d", a}});
  }
  if (tag == "mute_channel") {
    const auto channelId = integer(d, "channel_id");
    const bool muted = d.value("muted", false);
    if (!channelId || !store_.channel(*channelId))
      return sendError(socket, "channel_not_found", "No such channel.");
    Json& list = store_.db()["muted"][std::to_string(me)];
    if (!list.is_array())
      list = Json::array();
    const auto it = std::find(list.begin(), list.end(), Json(*channelId));
    if (muted && it == list.end())
      list.push_back(*channelId);
    if (!muted && it != list.end())
      list.erase(it);
    changed();
    return sendToUser(me, Json{{"t", "channel_muted"}, {"d", {{"channel_id", *channelId}, {"muted", muted}}}});
  }
  if (tag == "set_admin" || tag == "password_reset_decide") {
    if (!store_.isAdmin(me))
      return sendError(socket, "not_admin", "Only admins can do this.");
    if (tag == "set_admin") {
      const auto user = integer(d, "user");
      if (!user || !store_.userById(*user))
        return sendError(socket, "target_not_found", "No such user.");
      const bool on = d.value("on", false);
      if (!on && store_.adminIds().size() == 1 && store_.isAdmin(*user)) {
        return sendError(socket, "last_admin", "The last admin stays.");
      }
      store_.setAdmin(*user, on);
      changed();
      return broadcast(Json{{"t", "admins"}, {"d", {{"users", store_.adminIds()}}}});
    }
    const auto id = text(d, "id");
    for (Json& r : store_.db()["resets"]) {
      if (id && r["id"] == *id && r["state"] == "pending") {
        r["state"] = d.value("approve", false) ? "approved" : "denied";
        r["decided_by"] = store_.userById(me).value()["username"];
        changed();
        const Json frame{{"t", "password_resets"}, {"d", {{"requests", resetList()}}}};
        for (const Json& admin : store_.adminIds())
          sendToUser(admin.get<std::int64_t>(), frame);
        return;
      }
    }
    return sendError(socket, "request_gone", "The request is gone.");
  }
  if (tag.rfind("voice_", 0) == 0 || tag.rfind("stream_", 0) == 0) {
    // No media rooms here: the frame is refused the way a server without a voice backend would.
    return sendError(socket, "wrong_backend", "This server has no voice backend.");
  }

  const auto id = integer(d, "id");
  std::int64_t channelId = 0;
  Json* m = id ? store_.message(*id, &channelId) : nullptr;
  if (tag != "msg_edit" && tag != "msg_delete" && tag != "react" && tag != "pin") {
    return sendError(socket, "unknown_frame", "This frame is not known here.");
  }
  if (!m)
    return sendError(socket, "message_not_found", "No such message.");
  if (tag == "msg_edit") {
    const auto content = text(d, "content");
    if ((*m)["author_id"] != me)
      return sendError(socket, "not_your_message", "Not your message.");
    if (!content || QString::fromStdString(*content).trimmed().isEmpty()) {
      return sendError(socket, "empty_message", "The text is empty.");
    }
    if (utf16Length(*content) > kMaxContent)
      return sendError(socket, "message_too_long", "The text is too long.");
    (*m)["content"] = *content;
    (*m)["edited_at"] = store_.now();
    changed();
    return broadcast(
        Json{{"t", "msg_edited"},
             {"d", {{"id", *id}, {"channel_id", channelId}, {"content", *content}, {"edited_at", (*m)["edited_at"]}}}});
  }
  if (tag == "msg_delete") {
    if ((*m)["author_id"] != me && !store_.isAdmin(me))
      return sendError(socket, "not_your_message", "Not your message.");
    Json& list = store_.messages(channelId);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["id"] == *id) {
        list.erase(it);
        break;
      }
    }
    changed();
    return broadcast(Json{{"t", "msg_deleted"}, {"d", {{"id", *id}, {"channel_id", channelId}}}});
  }
  if (tag == "react") {
    const auto emoji = text(d, "emoji");
    const bool on = d.value("on", false);
    if (!emoji || emoji->empty() || emoji->size() > 64)
      return sendError(socket, "bad_reaction", "Bad reaction.");
    Json reactions = m->value("reactions", Json::array());
    Json* found = nullptr;
    for (Json& r : reactions) {
      if (r["emoji"] == *emoji)
        found = &r;
    }
    if (on && !found) {
      if (reactions.size() >= kMaxReactions)
        return sendError(socket, "too_many_reactions", "Too many reactions.");
      reactions.push_back(Json{{"emoji", *emoji}, {"users", Json::array()}});
      found = &reactions.back();
    }
    if (found) {
      Json& users = (*found)["users"];
      const auto it = std::find(users.begin(), users.end(), Json(me));
      if (on && it == users.end())
        users.push_back(me);
      if (!on && it != users.end())
        users.erase(it);
    }
    Json kept = Json::array();
    for (const Json& r : reactions) {
      if (!r["users"].empty())
        kept.push_back(r);
    }
    if (kept.empty()) {
      m->erase("reactions");
    } else {
      (*m)["reactions"] = kept;
    }
    changed();
    return broadcast(
        Json{{"t", "reacted"},
             {"d", {{"id", *id}, {"channel_id", channelId}, {"user", me}, {"emoji", *emoji}, {"on", on}}}});
  }
  // pin
  const bool on = d.value("on", false);
  Json frame{{"t", "pinned"}, {"d", {{"id", *id}, {"channel_id", channelId}}}};
  if (on) {
    std::size_t pinned = 0;
    for (const Json& other : store_.messages(channelId))
      pinned += other.contains("pin") ? 1 : 0;
    if (!m->contains("pin") && pinned >= kMaxPins)
      return sendError(socket, "too_many_pins", "Too many pins.");
    (*m)["pin"] = Json{{"by", store_.userById(me).value()["username"]}, {"at", store_.now()}};
    frame["d"]["pin"] = (*m)["pin"];
  } else {
    m->erase("pin");
  }
  changed();
  broadcast(frame);
}

void Server::sendTo(QWebSocket* socket, const Json& frame) {
  socket->sendTextMessage(QString::fromStdString(frame.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void Server::sendError(QWebSocket* socket, const std::string& code, const std::string& message) {
  sendTo(socket, Json{{"t", "error"}, {"d", {{"code", code}, {"message", message}}}});
}

void Server::broadcast(const Json& frame) {
  for (const Client& c : clients_)
    sendTo(c.socket, frame);
}

void Server::sendToUser(std::int64_t user, const Json& frame) {
  for (const Client& c : clients_) {
    if (c.user == user)
      sendTo(c.socket, frame);
  }
}

bool Server::online(std::int64_t user) const {
  return std::any_of(clients_.begin(), clients_.end(), [user](const Client& c) { return c.user == user; });
}

void Server::closeAll() {
  const QList<Client> all = clients_;
  for (const Client& c : all)
    c.socket->close();
}

}  // namespace tovrin::devserver
