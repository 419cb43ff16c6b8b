/*
 * Answers REST requests from one JSON store. The first path segments choose the handler: login,
 * registration, password resets, stored files and update packages need no session, while
 * everything after them needs a bearer token that resolves to a user id. The usual handler
 * validates its input, changes the store, saves it and, where other clients must know, sends a
 * frame through the hub. Password resets outlive their request: a timer per reset gives up those
 * whose asker has stopped polling.
 */
#include "devserver/routes.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>
#include <QtEndian>

#include <algorithm>

#include "devserver/fields.h"
#include "devserver/test_faults.h"
#include "devserver/ws_hub.h"

namespace tovrin::devserver {

namespace {

constexpr std::size_t kMaxOpenInvites = 5;
constexpr std::int64_t kResetLifeSecs = 900;

HttpResponse ok(const Json& body, int status = 200) {
  return {status, "application/json", QByteArray::fromStdString(body.dump())};
}

HttpResponse fail(int status, const std::string& code, const std::string& message) {
  return ok(Json{{"error", code}, {"message", message}}, status);
}

// Parsing runs without exceptions: broken text yields a discarded value, which is not an object.
// An empty body, an array and a bare number therefore all end as nullopt too.
std::optional<Json> jsonBody(const HttpRequest& request) {
  Json body = Json::parse(request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
  if (!body.is_object())
    return std::nullopt;
  return body;
}

// Goes through QString so that letters outside ASCII are lowered as well, which a byte by byte
// conversion of UTF-8 would not do.
std::string lower(const std::string& s) {
  return QString::fromStdString(s).toLower().toStdString();
}

// The length is counted in bytes, from 1 to 32. The cast is required because isalnum is undefined
// for negative values, which a plain char can hold for bytes above 127.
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
  // Eight signature bytes and a four-byte chunk length put the chunk name at 12, the width at 16
  // and the height at 20, so 24 bytes are enough to read both.
  if (bytes.size() >= 24 && bytes.startsWith("\x89PNG\r\n\x1a\n") && bytes.mid(12, 4) == "IHDR") {
    return {qFromBigEndian<quint32>(bytes.constData() + 16), qFromBigEndian<quint32>(bytes.constData() + 20)};
  }
  return {0, 0};
}

}  // namespace

// Store, hub and faults are kept as references and must outlive this object.
Routes::Routes(Store& store, WsHub& hub, const TestFaults& faults) : store_(store), hub_(hub), faults_(faults) {}

HttpResponse Routes::route(const HttpRequest& request) {
  const QStringList& seg = request.segments;
  const QString head = seg.value(0);
  if (head == "password-reset" && faults_.resetsOff())
    return {404, "text/plain", "Not Found"};  // as a server that has no password reset at all
  // These come ahead of the session check because their callers have no token yet.
  if (head == "login" || head == "register" || head == "password-reset")
    return account(request, seg);
  // The id alone is enough here. The answer carries the mime type recorded at upload and the data
  // turned back from base64.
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
  // Seven is the length of "Bearer ". A missing prefix and an unknown token both leave this empty
  // and get the same 401; every handler below can rely on a valid user id.
  const auto me = auth.startsWith("Bearer ") ? store_.sessionUser(auth.mid(7).toStdString()) : std::nullopt;
  if (!me)
    return fail(401, "unauthorized", "Bad or missing token.");

  if (head == "profile" && seg.size() == 1 && request.method == "PUT")
    return profile(request, *me);
  if (head == "invites" && seg.size() == 1)
    return invites(request, *me);
  if (head == "diagnostics" && seg.size() == 1 && request.method == "GET") {
    Json d = Json::object();
    if (const auto until = faults_.debugLogsUntil())
      d["debug_logs_until"] = *until;
    return ok(d);
  }
  if (head == "channels")
    return channels(request, *me, seg);
  if (head == "upload" && seg.size() == 1 && request.method == "POST")
    return upload(request, *me);
  if (head == "feedback")
    return feedback(request, *me, seg);
  // Reports and logs are handled alike: the path segment doubles as the name of the list in the
  // store, while each kind has its own id counter.
  if ((head == "reports" || head == "logs") && seg.size() == 1 && request.method == "POST") {
    const auto body = jsonBody(request);
    if (!body || !text(*body, "kind") || !text(*body, "client_version"))
      return fail(400, "bad_request", "Bad body.");
    const std::int64_t id = store_.nextId(head == "reports" ? "report" : "log");
    // The whole body is kept, extra fields included. id and by are set after the copy, so values
    // the client sent under these names do not survive.
    Json stored = *body;
    stored["id"] = id;
    stored["by"] = *me;
    store_.db()[head.toStdString()].push_back(stored);
    store_.save();
    return ok(Json{{"id", id}});
  }
  return fail(404, "not_found", "No such endpoint.");
}

// Only plain file names directly in the folder: the segment is already one decoded segment, so
// refuse anything that could still climb or hide ("..", a leading dot, a separator).
HttpResponse Routes::updateFile(const QString& name) const {
  const bool plain = !name.isEmpty() && !name.startsWith('.') && !name.contains('/') && !name.contains('\\');
  QFile file(plain && !updatesDir_.isEmpty() ? QDir(updatesDir_).filePath(name) : QString());
  // A refused name, an unset folder and an unreadable file look the same to the client. The tests
  // before open keep the empty path from being tried.
  if (!plain || updatesDir_.isEmpty() || !file.open(QIODevice::ReadOnly))
    return fail(404, "not_found", "No such file.");
  return {200, name.endsWith(".json") ? "application/json" : "application/zip", file.readAll()};
}

// Opens a session and saves the store. Registration and password reset rely on this save for the
// changes they made just before and do not save themselves.
Json Routes::authResponse(const Json& user) {
  const std::string token = store_.openSession(user["id"].get<std::int64_t>());
  store_.save();
  return Json{{"token", token}, {"user", store_.publicUser(user)}};
}

HttpResponse Routes::account(const HttpRequest& request, const QStringList& seg) {
  // Only a POST must bring a body. Other methods get an empty object in its place, so polling a
  // reset with GET is not refused for having none.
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
    // An unknown name and a wrong password get one answer, so the reply does not tell which of
    // them failed.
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
    // Points into the store's array, so nothing may add to the invites while it is held. The
    // invite is marked used only after every check has passed; a refused name or password leaves
    // it open for another try.
    Json* invite = nullptr;
    for (Json& i : store_.db()["invites"]) {
      if (i["code"] == *code && !i["used"].get<bool>())
        invite = &i;
    }
    if (!invite)
      return fail(400, "invalid_invite", "This invite is not valid.");
    if (!goodUsername(*name))
      return fail(400, "invalid_username", "This user name cannot be used.");
    if (password->size() < 8)
      return fail(400, "weak_password", "The password needs at least 8 characters.");
    if (store_.userByName(*name))
      return fail(409, "username_taken", "This user name is taken.");
    (*invite)["used"] = true;
    const Json user = store_.addUser(*name, *password, false);
    // Tells connected clients about the new account. It is reported offline because its first
    // session is opened only on the next line.
    hub_.broadcast(Json{{"t", "presence"}, {"d", {{"user", store_.publicUser(user)}, {"online", false}}}});
    return ok(authResponse(user));
  }
  // Password reset: ask, poll, complete; an admin decides over the WebSocket.
  Json& resets = store_.db()["resets"];
  // The one-segment POSTs of login and register have returned above, so only a new password reset
  // gets here.
  if (seg.size() == 1 && request.method == "POST") {
    const auto name = text(*body, "username");
    if (!name)
      return fail(400, "bad_request", "username is required.");
    const auto user = store_.userByName(*name);
    if (!user)
      return fail(404, "not_found", "No such user.");
    const std::string id = randomHex(8).toStdString();
    // The upper bound is exclusive: the code runs from 100000 to 999999 and so always has six
    // digits, with no leading zero to lose.
    const std::string code = QString::number(QRandomGenerator::system()->bounded(100000, 1000000)).toStdString();
    resets.push_back(Json{{"id", id},
                          {"user", (*user)["id"]},
                          {"username", *name},
                          {"code", code},
                          {"asked_at", store_.now()},
                          {"expires_at", store_.now() + kResetLifeSecs * 1000},
                          {"state", "pending"}});
    store_.save();
    tellAdminsTheResets();
    // The idle timer starts with the request itself, so an asker that never polls is given up as
    // well.
    watchReset(id);
    return ok(Json{{"id", id}, {"code", code}, {"expires_in_secs", kResetLifeSecs}});
  }
  // Points into the resets array, which must not grow while this is in use. A path without an id
  // matches nothing and ends as 404.
  Json* reset = nullptr;
  for (Json& r : resets) {
    if (seg.size() >= 2 && r["id"] == seg[1].toStdString())
      reset = &r;
  }
  if (!reset)
    return fail(404, "not_found", "No such request.");
  // The lifetime is judged when a request touches the entry. Polling renews the idle timer but not
  // this limit; a request that is already decided keeps its state.
  if (reset->value("state", std::string()) == "pending" && (*reset)["expires_at"].get<std::int64_t>() < store_.now()) {
    (*reset)["state"] = "expired";
  }
  if (seg.size() == 2 && request.method == "GET") {
    // Each poll of a pending reset restarts its idle timer. Once the state is anything else there
    // is nothing left to give up.
    if ((*reset)["state"] == "pending")
      watchReset((*reset)["id"].get<std::string>());
    Json state{{"state", (*reset)["state"]}};
    if (reset->contains("decided_by"))
      state["decided_by"] = (*reset)["decided_by"];
    return ok(state);
  }
  if (seg.size() == 3 && seg[2] == "complete" && request.method == "POST") {
    const auto password = text(*body, "password");
    if (!password)
      return fail(400, "bad_request", "password is required.");
    // A password refused below leaves the state at approved, so the asker can send a better one.
    // Moving to done afterwards makes the approval good for one change only.
    if ((*reset)["state"] != "approved")
      return fail(409, "not_approved", "The request is not approved.");
    if (password->size() < 8)
      return fail(400, "weak_password", "The password needs at least 8 characters.");
    const std::int64_t userId = (*reset)["user"].get<std::int64_t>();
    (*reset)["state"] = "done";
    store_.setPassword(userId, *password);
    hub_.sendToUser(userId, Json{{"t", "session_ended"}, {"d", {{"reason", "password_reset"}}}});
    store_.endSessions(userId);
    // This opens the new session and has to follow endSessions, or the asker's fresh session would
    // be ended along with the old ones.
    return ok(authResponse(*store_.userById(userId)));
  }
  return fail(405, "bad_method", "Not allowed here.");
}
// Sends the complete list of pending requests, not just the change, so an admin who missed a frame
// is up to date again with the next.
void Routes::tellAdminsTheResets() {
  const Json frame{{"t", "password_resets"}, {"d", {{"requests", store_.pendingResets()}}}};
  for (const Json& admin : store_.adminIds())
    hub_.sendToUser(admin.get<std::int64_t>(), frame);
}

// Restarts the idle time without cancelling older timers: each call records a new generation, and
// a timer acts only if its own is still the recorded one. With the default 15 s, a reset asked at
// 0 s and polled at 5 s has timers firing at 15 s and 20 s; the first finds a newer generation and
// returns, the second expires the reset. The id is captured by value because the caller's string
// may be gone by then.
void Routes::watchReset(const std::string& id) {
  const std::uint64_t generation = ++resetGeneration_;
  resetWatch_[id] = generation;
  QTimer::singleShot(resetIdleMs_, &resetTimers_, [this, id, generation] {
    const auto it = resetWatch_.find(id);
    if (it == resetWatch_.end() || it->second != generation)
      return;
    resetWatch_.erase(it);
    for (Json& r : store_.db()["resets"]) {
      // A reset that was decided or completed in the meantime is no longer pending and stays as it
      // is.
      if (r["id"] == id && r["state"] == "pending") {
        // Read as its end: an asker that comes back after all is told it is no longer valid.
        r["state"] = "expired";
        store_.save();
        tellAdminsTheResets();
        return;
      }
    }
  });
}

HttpResponse Routes::profile(const HttpRequest& request, std::int64_t me) {
  const auto body = jsonBody(request);
  if (!body)
    return fail(400, "bad_request", "The body is not a JSON object.");
  // The client always sends the picture and status the profile is to have, and the accent only
  // when that is the change: a request without one keeps the accent it had.
  Json p{{"user", me}};
  // The new profile is built from nothing, so an avatar or status missing from the request is
  // dropped. Only the accent falls back to the stored one; an empty accent in the request clears
  // it.
  const Json before = store_.db()["profiles"].value(std::to_string(me), Json::object());
  const auto accent = body->contains("accent") ? text(*body, "accent") : text(before, "accent");
  if (accent && !accent->empty())
    p["accent"] = *accent;
  if (const auto avatar = text(*body, "avatar")) {
    if (!store_.db()["files"].contains(*avatar))
      return fail(400, "attachment_not_found", "No such upload.");
    p["avatar"] = *avatar;
  }
  if (const auto status = text(*body, "status"); status && !status->empty()) {
    if (codePointLength(*status) > 80)
      return fail(400, "status_too_long", "The status is too long.");
    p["status"] = *status;
  }
  // Every refusal returns before this line, so a bad avatar or status leaves the old profile
  // whole.
  store_.db()["profiles"][std::to_string(me)] = p;
  store_.save();
  hub_.broadcast(Json{{"t", "profile_updated"}, {"d", p}});
  return ok(p);
}

HttpResponse Routes::invites(const HttpRequest& request, std::int64_t me) {
  // Counts afresh from the store at each call, so an invite frees its place as soon as it is used.
  // Only the caller's own invites are seen.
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
    // With four open invites a fifth is made; with five the request is refused.
    if (open().size() >= kMaxOpenInvites)
      return fail(409, "too_many_invites", "Too many open invites.");
    const std::string code = store_.addInvite(me);
    store_.save();
    return ok(Json{{"code", code}});
  }
  return fail(405, "bad_method", "Not allowed here.");
}

HttpResponse Routes::channels(const HttpRequest& request, std::int64_t me, const QStringList& seg) {
  // Compares without regard to case, so "General" and "general" count as one name.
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
    // A body that is no JSON object leaves both fields empty, so one test below refuses it
    // together with missing or empty names and unknown kinds.
    const auto name = body ? text(*body, "name") : std::nullopt;
    const auto kind = body ? text(*body, "kind") : std::nullopt;
    if (!name || name->empty() || !kind || (*kind != "text" && *kind != "voice")) {
      return fail(400, "bad_request", "name and kind are required.");
    }
    if (nameTaken(*name))
      return fail(409, "channel_name_taken", "A channel has this name.");
    const Json c = store_.addChannel(*name, *kind);
    store_.save();
    hub_.broadcast(Json{{"t", "channel_created"}, {"d", {{"channel", c}}}});
    return ok(c);
  }
  // An id that is not a number is answered like one that does not exist. Below this check the
  // channel is known to be there.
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
    // The search also finds the channel being renamed; the second condition lets a request for the
    // name it already has go through.
    if (nameTaken(*name) && (*channel)["name"] != *name)
      return fail(409, "channel_name_taken", "A channel has this name.");
    (*channel)["name"] = *name;
    store_.save();
    hub_.broadcast(Json{{"t", "channel_renamed"}, {"d", {{"id", *id}, {"name", *name}}}});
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
    // Without a limit a page has 50 messages, and a request for 500 gets 100. The fault switch
    // ignores the request's limit and lifts the cap, which in practice returns everything.
    const std::int64_t limit =
        faults_.hugePages() ? 1'000'000 : std::min<std::int64_t>(hasLimit ? *limitValue : 50, 100);
    // Collects pointers, not copies, so only the messages of the final page are copied. They stay
    // valid because nothing changes the store in between.
    std::vector<const Json*> older;
    for (const Json& m : all) {
      if (!hasBefore || m["id"].get<std::int64_t>() < *before)
        older.push_back(&m);
    }
    // Keeps the tail of the list, which is the newest part as long as the store holds messages
    // oldest first. With 120 candidates and a limit of 50, from is 70: entries 70 to 119 are sent
    // in stored order and has_more is true.
    const std::size_t from = older.size() > static_cast<std::size_t>(limit) ? older.size() - limit : 0;
    hasMore = from > 0;
    for (std::size_t i = from; i < older.size(); ++i)
      page.push_back(*older[i]);
  } else if (seg[2] == "pins") {
    // The presence of the key marks a pin; its value is not looked at.
    for (const Json& m : all) {
      if (m.contains("pin"))
        page.push_back(m);
    }
  } else if (seg[2] == "search") {
    // An empty or blank query finds nothing instead of everything.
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

HttpResponse Routes::upload(const HttpRequest& request, std::int64_t me) {
  const std::string mime = request.header("content-type").toStdString();
  bool allowed = false;
  // The content type is compared whole, so "image/png" followed by a parameter is not the same as
  // "image/png".
  for (const char* type : kUploadTypes)
    allowed = allowed || mime == type;
  if (!allowed)
    return fail(415, "unsupported_media_type", "This kind of file is not accepted.");
  if (request.body.isEmpty())
    return fail(400, "empty_upload", "The file is empty.");
  // Files are stored under a random id, not the client's name, so two uploads of the same name
  // stay apart. The client's name is only kept for display and falls back to the id.
  const std::string id = randomHex(12).toStdString() + (mime == "audio/ogg" ? ".ogg" : "");
  const auto [width, height] = pictureSize(request.body);
  const QString name = request.queryValue("name");
  Json attachment{{"id", id},       {"name", name.isEmpty() ? id : name.toStdString()},
                  {"mime", mime},   {"size", request.body.size()},
                  {"width", width}, {"height", height}};
  // The bytes are stored as base64 because a JSON string has to be valid UTF-8 to be written out.
  // The size in the attachment is that of the raw bytes, not of this longer text.
  store_.db()["files"][id] =
      Json{{"mime", mime}, {"by", me}, {"meta", attachment}, {"data", request.body.toBase64().toStdString()}};
  store_.save();
  return ok(attachment);
}

HttpResponse Routes::feedback(const HttpRequest& request, std::int64_t me, const QStringList& seg) {
  Json& items = store_.db()["feedback"];
  // Shapes an item for the user asking: the list of voters is replaced by its size and by whether
  // that user is in it, so other voters' ids are not sent. The store's own item is copied, not
  // changed.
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
    // New items are added at the end, so walking backwards lists the newest first.
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      list.push_back(view(*it));
    return ok(Json{{"items", list}});
  }
  if (seg.size() == 1 && request.method == "POST") {
    const auto body = jsonBody(request);
    const auto kind = body ? text(*body, "kind") : std::nullopt;
    const auto title = body ? text(*body, "title") : std::nullopt;
    const auto version = body ? text(*body, "client_version") : std::nullopt;
    // Past this test the body is known to exist, since kind could not have been read without it;
    // the plain dereference below depends on that.
    if (!kind || (*kind != "bug" && *kind != "feature") || !title || !version) {
      return fail(400, "bad_request", "kind, title and client_version are required.");
    }
    if (codePointLength(*title) < 3)
      return fail(400, "title_too_short", "The title is too short.");
    const std::string bodyText = text(*body, "body").value_or("");
    if (codePointLength(bodyText) > 4000)
      return fail(400, "body_too_long", "The text is too long.");
    const std::int64_t now = store_.now();
    // The author's name is copied in as it is at this moment, beside the id. An empty name stands
    // in if the user is not found.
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
    store_.save();
    return ok(view(items.back()));
  }
  if (seg.size() == 3 && seg[2] == "vote" && request.method == "POST") {
    // An id that is not a number matches no item and ends as 404 below the loop.
    const auto id = decimal(seg[1]);
    for (Json& item : items) {
      if (id && item["id"] == *id) {
        Json& voters = item["voters"];
        // Voting again takes the vote back, so a user is in the list at most once. For user 7,
        // voters 4 and 7 become 4 alone, and the next call adds 7 again.
        const auto it = std::find(voters.begin(), voters.end(), Json(me));
        if (it == voters.end()) {
          voters.push_back(me);
        } else {
          voters.erase(it);
        }
        store_.save();
        return ok(view(item));
      }
    }
    return fail(404, "not_found", "No such feedback.");
  }
  return fail(404, "not_found", "No such endpoint.");
}

}  // namespace tovrin::devserver
