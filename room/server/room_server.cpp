#include "room/server/room_server.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace tovrin::room {
namespace {

constexpr qint64 kMaxBacklogBytes = 8 * 1024 * 1024;
constexpr int kTickMs = 200;
constexpr qint64 kSpeakerHoldMs = 500;
constexpr int kSpeakerLevel = 50;  // louder than -50 dBov counts as speaking
constexpr qint64 kUncappedTargetBps = 20'000'000;

QString random_id() {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  QString out;
  for (int i = 0; i < 12; ++i) {
    out += QChar(kAlphabet[QRandomGenerator::global()->bounded(static_cast<int>(sizeof kAlphabet - 1))]);
  }
  return out;
}

}  // namespace

RoomServer::RoomServer(RoomServerConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)), rng_(config_.seed) {
  if (!config_.nowSeconds) {
    config_.nowSeconds = [] { return QDateTime::currentSecsSinceEpoch(); };
  }
  ticker_.setInterval(kTickMs);
  connect(&ticker_, &QTimer::timeout, this, &RoomServer::tick);
  ticker_.start();
}

RoomServer::~RoomServer() {
  for (auto& p : participants_) {
    if (p->socket) {
      p->socket->disconnect(this);
      p->socket->abort();
      p->socket->deleteLater();
    }
  }
}

bool RoomServer::listen(const QHostAddress& address, quint16 port) {
  if (!own_server_) {
    own_server_ = new QWebSocketServer(QStringLiteral("tovrin-rooms"), QWebSocketServer::NonSecureMode, this);
    connect(own_server_, &QWebSocketServer::newConnection, this, [this] {
      while (QWebSocket* s = own_server_->nextPendingConnection()) {
        handleConnection(s);
      }
    });
  }
  return own_server_->listen(address, port);
}

quint16 RoomServer::port() const {
  return own_server_ ? own_server_->serverPort() : 0;
}

qint64 RoomServer::nowMs() const {
  return QDateTime::currentMSecsSinceEpoch();
}

void RoomServer::handleConnection(QWebSocket* socket) {
  socket->setParent(this);
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxMediaPayload + MediaHeader::kSize));
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxMediaPayload + MediaHeader::kSize));
  const QUrlQuery query(socket->requestUrl());
  const QString token = query.queryItemValue(QStringLiteral("access_token"));
  QString why;
  auto claims = verify_token(token, config_.apiKey, config_.apiSecret, config_.nowSeconds(), &why);
  if (claims && (!claims->video.roomJoin || claims->video.room.isEmpty())) {
    claims.reset();
    why = QStringLiteral("token does not grant joining a room");
  }
  if (!claims) {
    ++counters_.refusedJoins;
    socket->sendTextMessage(dump_control(Json{{"type", "refused"}, {"message", to_std(why)}}));
    socket->flush();
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why);
    socket->deleteLater();
    return;
  }
  // A second connection with the same identity replaces the first.
  if (Participant* old = find(claims->video.room, claims->identity)) {
    dropParticipant(old, DisconnectReason::DuplicateIdentity, true);
  }
  auto p = std::make_shared<Participant>();
  p->sid = QStringLiteral("PA_") + random_id();
  p->identity = claims->identity;
  p->room = claims->video.room;
  p->claims = *claims;
  p->socket = socket;
  p->bucketAtMs = nowMs();
  participants_.insert(socket, p);

  connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& t) { onText(socket, t); });
  connect(socket, &QWebSocket::binaryMessageReceived, this,
          [this, socket](const QByteArray& f) { onBinary(socket, f); });
  connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });

  Json others = Json::array();
  for (const auto& other : participants_) {
    if (other.get() != p.get() && other->room == p->room && !other->claims.video.hidden) {
      others.push_back(describe(*other));
    }
  }
  sendTo(*p,
         Json{{"type", "join"}, {"room", to_std(p->room)}, {"participant", describe(*p)}, {"participants", others}});
  if (!p->claims.video.hidden) {
    broadcast(p->room, Json{{"type", "participant_joined"}, {"participant", describe(*p)}}, p.get());
  }
  emit participantJoined(p->room, p->identity);
}

Json RoomServer::describe(const Participant& p) const {
  Json tracks = Json::array();
  for (const auto& t : p.tracks) {
    tracks.push_back(describe(t, p));
  }
  return Json{{"sid", to_std(p.sid)},
              {"identity", to_std(p.identity)},
              {"name", to_std(p.claims.name)},
              {"metadata", to_std(p.claims.metadata)},
              {"tracks", tracks}};
}

Json RoomServer::describe(const Track& t, const Participant& owner) const {
  return Json{{"sid", to_std(t.sid)},
              {"id", t.id},
              {"participant", to_std(owner.identity)},
              {"kind", to_std(kind_name(t.kind))},
              {"source", to_std(source_name(t.source))},
              {"name", to_std(t.name)},
              {"codec", to_std(codec_name(t.codec))},
              {"muted", t.muted},
              {"width", t.width},
              {"height", t.height}};
}

RoomServer::Participant* RoomServer::find(QWebSocket* socket) {
  auto it = participants_.find(socket);
  return it == participants_.end() ? nullptr : it->get();
}

RoomServer::Participant* RoomServer::find(const QString& room, const QString& identity) {
  for (auto& p : participants_) {
    if (p->room == room && p->identity == identity) {
      return p.get();
    }
  }
  return nullptr;
}

RoomServer::Participant* RoomServer::ownerOf(std::uint32_t track) {
  for (auto& p : participants_) {
    if (p->tracks.contains(track)) {
      return p.get();
    }
  }
  return nullptr;
}

void RoomServer::sendTo(Participant& p, const Json& message) {
  if (p.socket) {
    p.socket->sendTextMessage(dump_control(message));
  }
}

void RoomServer::broadcast(const QString& room, const Json& message, const Participant* except) {
  const QString text = dump_control(message);
  for (auto& p : participants_) {
    if (p.get() != except && p->room == room && p->socket) {
      p->socket->sendTextMessage(text);
    }
  }
}

void RoomServer::onText(QWebSocket* socket, const QString& text) {
  Participant* p = find(socket);
  if (!p) {
    return;
  }
  auto msg = parse_control(text);
  if (!msg) {
    ++counters_.badFrames;
    return;
  }
  const QString type = json_text(*msg, "type");
  const auto trackBySid = [&](Participant& owner, const QString& sid) -> Track* {
    for (auto& t : owner.tracks) {
      if (t.sid == sid) {
        return &t;
      }
    }
    return nullptr;
  };

  if (type == QLatin1String("ping")) {
    sendTo(*p, Json{{"type", "pong"}, {"ts", json_int(*msg, "ts")}});
  } else if (type == QLatin1String("publish")) {
    const QString cid = json_text(*msg, "cid");
    Track t;
    t.kind = json_text(*msg, "kind") == QLatin1String("video") ? TrackKind::Video : TrackKind::Audio;
    t.source = source_from_name(json_text(*msg, "source"));
    t.name = json_text(*msg, "name").left(128);
    const auto codec = codec_from_name(json_text(*msg, "codec"));
    t.width = static_cast<int>(std::clamp<qint64>(json_int(*msg, "width"), 0, 16384));
    t.height = static_cast<int>(std::clamp<qint64>(json_int(*msg, "height"), 0, 16384));
    QString refusal;
    const auto& grant = p->claims.video;
    if (!grant.canPublish) {
      refusal = QStringLiteral("not allowed to publish");
    } else if (!grant.canPublishSources.isEmpty() && !grant.canPublishSources.contains(source_name(t.source))) {
      refusal = QStringLiteral("not allowed to publish this source");
    } else if (!codec) {
      refusal = QStringLiteral("unknown codec");
    } else if (p->tracks.size() >= 16) {
      refusal = QStringLiteral("too many tracks");
    }
    if (!refusal.isEmpty()) {
      sendTo(*p, Json{{"type", "publish_failed"}, {"cid", to_std(cid)}, {"message", to_std(refusal)}});
      return;
    }
    t.codec = *codec;
    // Random ids, so that a restarted server never reuses one a client still remembers.
    do {
      t.id = QRandomGenerator::global()->generate();
    } while (t.id == 0 || ownerOf(t.id));
    t.sid = QStringLiteral("TR_") + random_id();
    p->tracks.insert(t.id, t);
    sendTo(*p, Json{{"type", "published"}, {"cid", to_std(cid)}, {"track", describe(t, *p)}});
    if (!p->claims.video.hidden) {
      broadcast(p->room, Json{{"type", "track_published"}, {"track", describe(t, *p)}}, p);
    }
  } else if (type == QLatin1String("unpublish")) {
    const QString sid = json_text(*msg, "track");
    Track* t = trackBySid(*p, sid);
    if (!t) {
      sendTo(*p, Json{{"type", "unpublished"}, {"track", to_std(sid)}, {"ok", false}});
      return;
    }
    const std::uint32_t id = t->id;
    p->tracks.remove(id);
    for (auto& other : participants_) {
      other->subscriptions.remove(id);
    }
    sendTo(*p, Json{{"type", "unpublished"}, {"track", to_std(sid)}, {"ok", true}});
    broadcast(p->room,
              Json{{"type", "track_unpublished"}, {"participant", to_std(p->identity)}, {"track", to_std(sid)}}, p);
  } else if (type == QLatin1String("mute")) {
    Track* t = trackBySid(*p, json_text(*msg, "track"));
    if (t) {
      t->muted = json_bool(*msg, "muted");
      broadcast(p->room,
                Json{{"type", "track_muted"},
                     {"participant", to_std(p->identity)},
                     {"track", to_std(t->sid)},
                     {"muted", t->muted}},
                p);
    }
  } else if (type == QLatin1String("subscribe")) {
    const QString sid = json_text(*msg, "track");
    const bool on = json_bool(*msg, "on");
    Participant* owner = nullptr;
    Track* t = nullptr;
    for (auto& other : participants_) {
      if (other->room == p->room && other.get() != p) {
        if ((t = trackBySid(*other, sid))) {
          owner = other.get();
          break;
        }
      }
    }
    if (!t || !p->claims.video.canSubscribe) {
      sendTo(*p, Json{{"type", "subscription"},
                      {"track", to_std(sid)},
                      {"on", false},
                      {"error", t ? "not allowed to subscribe" : "no such track"}});
      return;
    }
    if (on) {
      p->subscriptions.insert(t->id);
    } else {
      p->subscriptions.remove(t->id);
    }
    sendTo(*p, Json{{"type", "subscription"}, {"track", to_std(sid)}, {"on", on}});
    if (on && t->kind == TrackKind::Video && owner) {
      // A new viewer needs a keyframe to start from.
      sendTo(*owner, Json{{"type", "keyframe_request"}, {"track", to_std(t->sid)}});
    }
  } else if (type == QLatin1String("keyframe_request")) {
    const QString sid = json_text(*msg, "track");
    for (auto& other : participants_) {
      if (other->room == p->room && trackBySid(*other, sid) && p->subscriptions.contains(trackBySid(*other, sid)->id)) {
        sendTo(*other, Json{{"type", "keyframe_request"}, {"track", to_std(sid)}});
      }
    }
  } else if (type == QLatin1String("data")) {
    const QString cid = json_text(*msg, "cid");
    const bool reliable = json_bool(*msg, "reliable");
    const QByteArray payload = QByteArray::fromBase64(json_text(*msg, "payload").toLatin1());
    if (!p->claims.video.canPublishData || payload.size() > kMaxDataPayload) {
      ++counters_.droppedData;
      sendTo(*p, Json{{"type", "data_ack"}, {"cid", to_std(cid)}, {"ok", false}});
      return;
    }
    QStringList to;
    if (auto it = msg->find("to"); it != msg->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) {
          to << QString::fromStdString(e.get<std::string>());
        }
      }
    }
    const bool lost = !reliable && p->shape.lossPercent > 0 &&
                      std::uniform_real_distribution<double>(0, 100)(rng_) < p->shape.lossPercent;
    // The sender is the server's to say, never the client's.
    const Json out{{"type", "data"},
                   {"from", to_std(p->identity)},
                   {"topic", json_text(*msg, "topic").left(256).toStdString()},
                   {"payload", payload.toBase64().toStdString()}};
    int delivered = 0;
    if (!lost) {
      for (auto& other : participants_) {
        if (other.get() != p && other->room == p->room && (to.isEmpty() || to.contains(other->identity))) {
          sendTo(*other, out);
          ++delivered;
        }
      }
    }
    if (delivered == 0) {
      ++counters_.droppedData;
    }
    if (reliable) {
      sendTo(*p, Json{{"type", "data_ack"}, {"cid", to_std(cid)}, {"ok", true}});
    }
  } else if (type == QLatin1String("leave")) {
    dropParticipant(p, DisconnectReason::ClientInitiated, false);
  } else {
    ++counters_.badFrames;
  }
}

void RoomServer::onBinary(QWebSocket* socket, const QByteArray& frame) {
  Participant* p = find(socket);
  if (!p) {
    return;
  }
  auto header = decode_media_header(frame);
  if (!header) {
    ++counters_.badFrames;
    return;
  }
  auto it = p->tracks.find(header->track);
  if (it == p->tracks.end() || it->kind != header->kind) {
    ++counters_.foreignTracks;
    return;
  }
  if (header->kind == TrackKind::Audio && !it->muted) {
    p->level = header->level;
    p->levelAtMs = nowMs();
  }
  relay(*p, *header, frame);
}

void RoomServer::relay(Participant& from, const MediaHeader& header, const QByteArray& frame) {
  LinkShape& shape = from.shape;
  if (shape.lossPercent > 0 && std::uniform_real_distribution<double>(0, 100)(rng_) < shape.lossPercent) {
    ++counters_.droppedShaped;
    return;
  }
  if (shape.rateKbps > 0) {
    // Token bucket holding at most half a second of the cap.
    const qint64 now = nowMs();
    const double rate = shape.rateKbps * 1000.0;
    from.bucketBits = std::min(rate / 2, from.bucketBits + rate * static_cast<double>(now - from.bucketAtMs) / 1000.0);
    from.bucketAtMs = now;
    const double bits = static_cast<double>(frame.size()) * 8;
    if (bits > from.bucketBits) {
      ++counters_.droppedShaped;
      return;
    }
    from.bucketBits -= bits;
  }
  if (shape.delayMs > 0) {
    std::weak_ptr<Participant> weak;
    for (auto& p : participants_) {
      if (p.get() == &from) {
        weak = p;
      }
    }
    QTimer::singleShot(shape.delayMs, this, [this, weak, header, frame] {
      if (auto p = weak.lock()) {
        deliver(*p, header, frame);
      }
    });
    return;
  }
  deliver(from, header, frame);
}

void RoomServer::deliver(Participant& from, const MediaHeader& header, const QByteArray& frame) {
  for (auto& p : participants_) {
    if (p.get() == &from || p->room != from.room || !p->subscriptions.contains(header.track) || !p->socket) {
      continue;
    }
    if (p->socket->bytesToWrite() > kMaxBacklogBytes) {
      ++counters_.droppedBacklog;
      continue;
    }
    p->socket->sendBinaryMessage(frame);
  }
}

void RoomServer::onClosed(QWebSocket* socket) {
  if (Participant* p = find(socket)) {
    dropParticipant(p, DisconnectReason::ClientInitiated, false);
  }
}

void RoomServer::dropParticipant(Participant* p, DisconnectReason reason, bool tell) {
  auto it = participants_.find(p->socket.data());
  if (it == participants_.end()) {
    for (it = participants_.begin(); it != participants_.end() && it->get() != p; ++it) {
    }
    if (it == participants_.end()) {
      return;
    }
  }
  std::shared_ptr<Participant> keep = *it;
  participants_.erase(it);
  for (auto& other : participants_) {
    for (const auto& t : keep->tracks) {
      other->subscriptions.remove(t.id);
    }
  }
  if (QWebSocket* s = keep->socket.data()) {
    s->disconnect(this);
    if (tell) {
      s->sendTextMessage(dump_control(Json{{"type", "leave"}, {"reason", static_cast<int>(reason)}}));
      s->flush();
    }
    s->close();
    s->deleteLater();
  }
  if (!keep->claims.video.hidden) {
    broadcast(keep->room,
              Json{{"type", "participant_left"}, {"identity", to_std(keep->identity)}, {"sid", to_std(keep->sid)}},
              nullptr);
  }
  emit participantLeft(keep->room, keep->identity);
}

bool RoomServer::removeParticipant(const QString& room, const QString& identity) {
  Participant* p = find(room, identity);
  if (!p) {
    return false;
  }
  dropParticipant(p, DisconnectReason::ParticipantRemoved, true);
  return true;
}

bool RoomServer::deleteRoom(const QString& room) {
  bool any = false;
  while (Participant* p = [&]() -> Participant* {
    for (auto& q : participants_) {
      if (q->room == room) {
        return q.get();
      }
    }
    return nullptr;
  }()) {
    dropParticipant(p, DisconnectReason::RoomDeleted, true);
    any = true;
  }
  return any;
}

void RoomServer::setLinkShape(const QString& room, const QString& identity, LinkShape shape) {
  if (Participant* p = find(room, identity)) {
    p->shape = shape;
    p->bucketBits = shape.rateKbps * 1000.0 / 2;
    p->bucketAtMs = nowMs();
  }
}

void RoomServer::shutdown() {
  while (!participants_.isEmpty()) {
    dropParticipant(participants_.begin()->get(), DisconnectReason::ServerShutdown, true);
  }
}

QStringList RoomServer::rooms() const {
  QStringList out;
  for (const auto& p : participants_) {
    if (!out.contains(p->room)) {
      out << p->room;
    }
  }
  out.sort();
  return out;
}

QStringList RoomServer::participants(const QString& room) const {
  QStringList out;
  for (const auto& p : participants_) {
    if (p->room == room) {
      out << p->identity;
    }
  }
  out.sort();
  return out;
}

void RoomServer::tick() {
  const qint64 now = nowMs();
  QHash<QString, QList<std::pair<int, QString>>> speaking;
  for (auto& p : participants_) {
    if (p->levelAtMs > 0 && now - p->levelAtMs <= kSpeakerHoldMs && p->level < kSpeakerLevel) {
      speaking[p->room].append({p->level, p->identity});
    }
    // Each video publisher hears what its link can carry: the cap with some headroom, else plenty.
    for (const auto& t : p->tracks) {
      if (t.kind == TrackKind::Video) {
        const qint64 bps =
            p->shape.rateKbps > 0 ? static_cast<qint64>(p->shape.rateKbps) * 1000 * 9 / 10 : kUncappedTargetBps;
        sendTo(*p, Json{{"type", "target_bitrate"}, {"track", to_std(t.sid)}, {"bps", bps}});
      }
    }
  }
  QSet<QString> rooms;
  for (const auto& p : participants_) {
    rooms.insert(p->room);
  }
  rooms.unite(QSet<QString>(last_speakers_.keyBegin(), last_speakers_.keyEnd()));
  for (const QString& room : rooms) {
    auto list = speaking.value(room);
    std::sort(list.begin(), list.end());
    QStringList names;
    Json arr = Json::array();
    for (const auto& [level, identity] : list) {
      names << identity;
      arr.push_back(Json{{"identity", to_std(identity)}, {"level", level}});
    }
    if (names != last_speakers_.value(room)) {
      last_speakers_.insert(room, names);
      broadcast(room, Json{{"type", "speakers"}, {"speakers", arr}}, nullptr);
    }
    if (names.isEmpty() && participants(room).isEmpty()) {
      last_speakers_.remove(room);
    }
  }
}

}  // namespace tovrin::room
