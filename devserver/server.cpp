/*
 * Carries each request or socket from the HTTP server to the part that answers it, and tells
 * connected clients who is present. Plain requests go to the routes or, with outside media rooms,
 * to the room-event check. Upgrades pass through onUpgrade(), and the sockets it hands to the hub
 * come back as joined, frameReceived and left signals. A joining socket is normally sent a ready
 * frame, a snapshot of store, streams and voice rooms, while presence changes go out as
 * broadcasts. listen() records the host that the ready frame later puts into the voice address.
 */
#include "devserver/server.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QWebSocket>

#include <cstdio>

#include "devserver/fields.h"
#include "devserver/room_events.h"

namespace tovrin::devserver {

namespace {
constexpr std::int64_t kProtoVersion = 4;
}  // namespace

// Members are built in the header's order, so http_ exists before routes_ and voice_. Its two
// callbacks capture only `this` and look the others up when a request arrives, so they must not
// run before the constructor has finished.
Server::Server(Store& store, Rooms& rooms, VoiceOptions voice, QObject* parent)
    : QObject(parent),
      store_(store),
      rooms_(rooms),
      http_(
          [this](const HttpRequest& r, std::function<void(HttpResponse)> reply) {
            // An outside LiveKit server tells its room events; with the rooms here there are none.
            if (r.path == QLatin1String(kRoomEventsPath) && voice_.outsideRooms())
              return reply(roomEvent(r));
            // The room-events path also ends up here when the rooms are not outside, and is then
            // treated like any other path.
            reply(routes_.route(r));
          },
          [this](const HttpRequest& r, QTcpSocket* s) { return onUpgrade(r, s); }, this),
      faults_(http_, hub_, store_, rooms_),
      routes_(store_, hub_, faults_),
      frames_(store_, hub_, rooms_, voice.offlineGraceMs),
      voice_(store_, hub_, rooms_, voice) {
  // frames_ is built before voice_, so the link is set here and not passed to its constructor.
  frames_.setVoice(&voice_);
  frames_.setVoiceChannel([this](std::int64_t user) { return voice_.channelOf(user); });
  // Whoever leaves the call stops streaming and watching in it.
  voice_.setOnLeft([this](std::int64_t user) { frames_.streams().leftVoice(user); });
  connect(&hub_, &WsHub::joined, this, &Server::onJoined);
  connect(&hub_, &WsHub::left, this, &Server::onLeft);
  connect(&hub_, &WsHub::frameReceived, this,
          [this](QWebSocket* socket, std::int64_t me, const QString& text) { frames_.onFrame(socket, me, text); });
}

bool Server::listen(const QHostAddress& address, quint16 port) {
  host_ = address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + address.toString() + "]" : address.toString();
  return http_.listen(address, port);
}

bool Server::control(const QString& line, QString* reply) {
  // The voice part is asked first, and a command it answers never reaches the fault commands.
  if (auto answer = voice_.control(line.split(' ', Qt::SkipEmptyParts))) {
    if (reply)
      *reply = *answer;
    return true;
  }
  // There is no return in this branch: "restart" goes on to faults_.control(), whose result
  // decides what the caller sees.
  if (line.trimmed() == QLatin1String("restart")) {
    // As a real restart: calls and streams are forgotten, the media rooms run on.
    voice_.forget();
    frames_.streams().forget();
  }
  return faults_.control(line, reply);
}

QStringList Server::makeDemo(const QString& passwordFromEnv, int members, int channels) {
  QStringList lines;
  // Any existing user, demo or not, stops the creation, so a loaded data file is not mixed with
  // demo accounts.
  if (!store_.db()["users"].empty()) {
    lines << QStringLiteral("demo community kept from the data file");
  } else {
    QString password = passwordFromEnv;
    if (password.isEmpty()) {
      // Eight random bytes give 16 hex characters. Only a generated password is added to the
      // printed lines; one from the environment is not echoed.
      password = QString::fromLatin1(randomHex(8));
      lines << QStringLiteral("demo password: ") + password;
    }
    const Json ann = store_.addUser("ann", password.toStdString(), true);
    store_.addUser("bob", password.toStdString(), false);
    store_.addUser("cat", password.toStdString(), false);
    store_.addChannel("general", "text");
    store_.addChannel("games", "text");
    store_.addChannel("lounge", "voice");
    store_.addInvite(ann["id"].get<std::int64_t>());
    // Both loops count from 1, so a count of 0 adds nothing. With `channels` at 25, channel-10 and
    // channel-20 become voice channels and the other 23 are text.
    for (int i = 1; i <= members; ++i)
      store_.addMember("member" + std::to_string(i));
    // One voice channel in ten, as a large community has.
    for (int i = 1; i <= channels; ++i)
      store_.addChannel("channel-" + std::to_string(i), i % 10 == 0 ? "voice" : "text");
  }
  // Runs for a kept community too, and shows just the first unused invite. When all are used, no
  // invite line is returned.
  for (const Json& invite : store_.db()["invites"]) {
    if (!invite["used"].get<bool>()) {
      lines << QStringLiteral("invite code: ") + QString::fromStdString(invite["code"].get<std::string>());
      break;
    }
  }
  store_.save();
  return lines;
}

bool Server::onUpgrade(const HttpRequest& request, QTcpSocket* socket) {
  if (request.path == "/rtc") {
    rooms_.upgrade(socket);  // the room server checks the access token itself
    return true;
  }
  if (request.path != "/ws")
    return false;
  // The session token is what follows "Bearer ", whose length is the 7 skipped below. A missing
  // header or another scheme leaves `me` empty.
  const QByteArray auth = request.header("authorization");
  const auto me = auth.startsWith("Bearer ") ? store_.sessionUser(auth.mid(7).toStdString()) : std::nullopt;
  // The session is tested first, so a dial without a valid one is turned away before
  // takeRefusedUpgrade() is called.
  if (!me || faults_.takeRefusedUpgrade())
    return false;
  if (faults_.takeStalledUpgrade()) {
    // Keep the socket open and never answer: a dial that hangs.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    return true;
  }
  hub_.accept(socket, *me);
  return true;
}

void Server::onJoined(QWebSocket* socket, std::int64_t me, bool wasOnline) {
  if (!faults_.takeMissingReady())
    hub_.sendTo(socket, readyFrame(me));
  // Presence is about users, not sockets: a second connection of someone already online gets its
  // ready frame but causes no broadcast.
  if (!wasOnline) {
    if (const auto user = store_.userById(me)) {
      // A member back from a dropped link is still in their call: without the channel every
      // client would take them out of its room, and no roster would put them back.
      Json d{{"user", store_.publicUser(*user)}, {"online", true}};
      if (const auto channel = voice_.channelOf(me))
        d["voice_channel"] = *channel;
      hub_.broadcast(Json{{"t", "presence"}, {"d", d}});
    }
  }
}

void Server::onLeft(QWebSocket* socket, std::int64_t me) {
  // Voice and frames hear of every closed socket, while the forgetting and the offline broadcast
  // below wait until the user has no connection left.
  voice_.connectionEnded(socket, me);
  frames_.connectionEnded(socket, me);
  if (!hub_.online(me)) {
    frames_.forget(me);
    if (const auto user = store_.userById(me)) {
      hub_.broadcast(Json{{"t", "presence"}, {"d", {{"user", store_.publicUser(*user)}, {"online", false}}}});
    }
  }
}

HttpResponse Server::roomEvent(const HttpRequest& request) {
  if (request.method != "POST")
    return {405, "application/json", R"({"error":"method_not_allowed"})"};
  QString why;
  // The check covers the authorization header together with the body, using the room server's key
  // and secret and the current time in seconds. The reason for a refusal goes to standard error,
  // and the sender gets a plain 401.
  const auto event = verifiedRoomEvent(request.header("authorization"), request.body, rooms_.key(), rooms_.secret(),
                                       QDateTime::currentSecsSinceEpoch(), &why);
  if (!event) {
    std::fprintf(stderr, "room event refused: %s\n", qPrintable(why));
    return {401, "application/json", R"({"error":"unauthorized"})"};
  }
  voice_.roomEvent(*event);
  return {200, "application/json", "{}"};
}

// `me` must be the id of a stored user, because the result of userById() is dereferenced below
// without a test. Users pass through publicUser(), which keeps salts and hashes out of the frame.
Json Server::readyFrame(std::int64_t me) {
  Json& db = store_.db();
  Json users = Json::array();
  Json online = Json::array();
  for (const Json& u : db["users"]) {
    users.push_back(store_.publicUser(u));
    if (hub_.online(u["id"].get<std::int64_t>()))
      online.push_back(store_.publicUser(u));
  }
  Json profiles = Json::array();
  // Profiles are stored as an object but sent as a list, so the keys are dropped here.
  for (const auto& [key, p] : db["profiles"].items())
    profiles.push_back(p);
  // JSON object keys are strings, so user 7 is looked up as "7". A user who never muted anything
  // gets an empty list.
  Json muted = db["muted"].value(std::to_string(me), Json::array());
  // Reset requests contain their codes, so a member who is not an admin gets an empty array in
  // their place.
  Json d{{"proto_version", kProtoVersion},
         {"me", store_.publicUser(*store_.userById(me))},
         {"channels", db["channels"]},
         {"online", online},
         {"activities", frames_.activities()},
         {"admins", store_.adminIds()},
         {"message_edits", true},
         {"muted_channels", muted},
         {"password_resets", store_.isAdmin(me) ? store_.pendingResets() : Json::array()},
         {"pins", true},
         {"profiles", profiles},
         {"search", true},
         {"server_started", faults_.startedMs()},
         {"statuses", frames_.statuses()},
         {"stream_control", true},
         {"streams", frames_.streams().readyStreams()},
         {"typing", true},
         {"unrecordable", Json::array()},
         {"upload_types", kUploadTypes},
         {"users", users},
         {"voice", voice_.rooms()},
         {"voice_backend", voice_.backend(QStringLiteral("ws://%1:%2").arg(host_).arg(http_.port()))}};
  // The key is left out, not sent as false, when the voice part does not use LiveKit.
  if (voice_.livekit())
    d["voice_resume"] = true;
  return Json{{"t", "ready"}, {"d", d}};
}

}  // namespace tovrin::devserver
