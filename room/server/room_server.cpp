/*
 * Runs rooms over WebSockets, relaying media and data among the members of a room.
 * handleConnection checks the token and turns a socket into a participant; from then on text
 * frames go through onText to a handler for their message type, and binary frames through
 * onBinary, relay and deliver to the subscribers. Input is charged in admit, while replies and
 * relayed frames pass writable, and either may mark a member as leaving. Removal ends in
 * dropParticipant, which can destroy the participant, so code walking the member list uses
 * leaveLater instead. A timer runs tick for speakers, bitrate targets, stalled receivers and the
 * drop log.
 */
#include "room/server/room_server.h"

#include <QDateTime>
#include <QDebug>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <variant>

namespace tovrin::room {
namespace {

constexpr qint64 kMaxBacklogBytes = 8 * 1024 * 1024;
// What one connection may send: kInputBytesPerSecond and 2000 control messages a second (remote
// control sends up to 250 move records a second, a control script up to 1000 pointer records),
// each with a second's burst. Beyond that frames are dropped unread; a connection that had 2000
// frames dropped within 10 s is let go, so one member cannot take the room's time.
constexpr double kInputMessagesPerSecond = 2000;
constexpr quint64 kFloodDropsToLeave = 2000;
constexpr qint64 kFloodWindowMs = 10000;
// A receiver with this much unsent has stopped reading: it is let go rather than buffered for.
// So is one whose backlog stayed past the media bound for 5 s: a live client drains 8 MiB in far
// less on any link that carries video.
constexpr qint64 kMaxUnreadBytes = 32 * 1024 * 1024;
constexpr qint64 kStalledMs = 5000;
// Keyframe requests for one track go to its publisher at most this often; the rest are merged.
constexpr qint64 kKeyframeSpacingMs = 100;
constexpr int kTickMs = 200;
constexpr qint64 kSpeakerHoldMs = 500;
constexpr int kSpeakerLevel = 50;  // louder than -50 dBov counts as speaking
// What one member may make the server do for it, each with a second's burst: a client pings a few
// times a minute; a viewer asks for a keyframe after a gap, and its next one twice a second at
// most; data is remote control and chat, and counts every copy. Beyond that it is dropped.
constexpr double kPingsPerSecond = 10;
constexpr qint64 kMemberKeyframeSpacingMs = 500;
constexpr double kDataOutBytesPerSecond = 1024.0 * 1024;
// Data waits behind media for a receiver that is behind, and yields to it far before media would.
constexpr qint64 kMaxDataBacklogBytes = 1024 * 1024;
// A client reconnects a handful of times a minute; each join with a token replaces the last one
// and is told to the whole room, so joins beyond these are refused.
constexpr int kJoinsPerToken = 10;
constexpr qint64 kJoinWindowMs = 10000;

QString random_id() {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  QString out;
  for (int i = 0; i < 12; ++i) {
    // The array size counts the closing zero byte, hence the minus one. The alphabet leaves out I,
    // O, l, 0 and 1, which are easily confused when read. Ids do not come from rng_, so a fixed
    // seed does not make them repeat.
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
  setDropLog({});
  ticker_.setInterval(kTickMs);
  connect(&ticker_, &QTimer::timeout, this, &RoomServer::tick);
  ticker_.start();
}

RoomServer::~RoomServer() {
  for (auto& p : participants_) {
    if (p->socket) {
      // Disconnected first, since abort emits the closing signal at once and onClosed would erase
      // from the container being walked.
      p->socket->disconnect(this);
      p->socket->abort();
      p->socket->deleteLater();
    }
  }
}

bool RoomServer::listen(const QHostAddress& address, quint16 port) {
  // The servers are made once, so a later call to listen reuses them. The WebSocket server does
  // not listen itself: it does the handshake on sockets the TCP server hands it, then reports them
  // as new connections.
  if (!own_server_) {
    own_server_ = new QWebSocketServer(QStringLiteral("tovrin-rooms"), QWebSocketServer::NonSecureMode, this);
    connect(own_server_, &QWebSocketServer::newConnection, this, [this] {
      while (QWebSocket* s = own_server_->nextPendingConnection()) {
        handleConnection(s);
      }
    });
    // Accepted here rather than by the WebSocket server, which offers no way to set the option.
    own_tcp_ = new QTcpServer(this);
    connect(own_tcp_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = own_tcp_->nextPendingConnection()) {
        prepare_room_socket(*s);
        own_server_->handleConnection(s);
      }
    });
  }
  return own_tcp_->listen(address, port);
}

quint16 RoomServer::port() const {
  return own_tcp_ ? own_tcp_->serverPort() : 0;
}

void prepare_room_socket(QTcpSocket& socket) {
  socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

qint64 RoomServer::nowMs() const {
  return QDateTime::currentMSecsSinceEpoch();
}

// Fills in a missing sink or clock, so logDrops can call both without a check. The constructor
// relies on this by passing an empty log.
void RoomServer::setDropLog(RoomDropLog log) {
  if (!log.sink) {
    log.sink = [](const QString& line) { qInfo().noquote() << line; };
  }
  if (!log.nowMs) {
    log.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  }
  dropLog_ = std::move(log);
}

// One line per kind of drop with how many since the last line, at most once per interval: the
// counts are what matter, and a sender of garbage must not flood the log.
void RoomServer::logDrops() {
  const qint64 now = dropLog_.nowMs();
  if (dropsLoggedAtMs_ && now - *dropsLoggedAtMs_ < dropLog_.intervalMs) {
    return;
  }
  struct Kind {
    quint64 RoomServerCounters::*count;
    const char* what;
  };
  static constexpr Kind kKinds[] = {
      {&RoomServerCounters::badFrames, "malformed frames"},
      {&RoomServerCounters::foreignTracks, "media frames for tracks the sender does not own"},
      {&RoomServerCounters::droppedData, "data messages refused or undelivered"},
      {&RoomServerCounters::droppedShaped, "media frames lost to link shaping"},
      {&RoomServerCounters::droppedBacklog, "media and data frames for receivers backed up"},
      {&RoomServerCounters::droppedFlood, "frames over a connection's input budget"},
      {&RoomServerCounters::droppedBudget, "pings, keyframe requests and data copies over a member's budget"},
      {&RoomServerCounters::floodersDropped, "connections that flooded the server"},
      {&RoomServerCounters::stalledDropped, "connections that stopped reading"},
  };
  bool any = false;
  for (const Kind& k : kKinds) {
    const quint64 total = counters_.*k.count;
    // Worked out against the snapshot from the last logged round: with 7 malformed frames then and
    // 12 now, the line reads 5 dropped, 12 in all.
    const quint64 since = total - logged_.*k.count;
    if (since > 0) {
      dropLog_.sink(QStringLiteral("room server: dropped %1 %2 (%3 in all)").arg(since).arg(k.what).arg(total));
      any = true;
    }
  }
  if (any) {
    logged_ = counters_;
    dropsLoggedAtMs_ = now;
  }
}

void RoomServer::handleConnection(QWebSocket* socket) {
  socket->setParent(this);
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxMediaFrame));
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxMediaFrame));
  const QUrlQuery query(socket->requestUrl());
  const QString token = query.queryItemValue(QStringLiteral("access_token"));
  QString why;
  auto claims = verify_token(token, config_.apiKey, config_.apiSecret, config_.nowSeconds(), &why);
  if (claims && (!claims->video.roomJoin || claims->video.room.isEmpty())) {
    claims.reset();
    why = QStringLiteral("token does not grant joining a room");
  }
  if (claims) {
    const qint64 now = nowMs();
    // Counted by room and identity rather than by token text, so a renewed token shares the count
    // of the one before.
    QList<qint64>& joins = joinsAtMs_[claims->video.room + QLatin1Char('\n') + claims->identity];
    // Joins leave the count once they are 10 s old. Refused attempts are not recorded, so after
    // ten joins the next one gets in as soon as the oldest expires.
    joins.removeIf([now](qint64 at) { return now - at >= kJoinWindowMs; });
    // A member that reconnects takes over its own place, so a full room does not shut it out.
    const bool replacing = find(claims->video.room, claims->identity) != nullptr;
    if (joins.size() >= kJoinsPerToken) {
      claims.reset();
      why = QStringLiteral("too many connections with this token");
    } else if (!replacing && participants(claims->video.room).size() >= config_.maxParticipantsPerRoom) {
      claims.reset();
      why = QStringLiteral("the room is full");
    } else {
      joins << now;
    }
  }
  if (!claims) {
    ++counters_.refusedJoins;
    socket->sendTextMessage(control::write_message(control::Refused{why}));
    socket->flush();
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why);
    socket->deleteLater();
    return;
  }
  // A second connection with the same identity replaces the first.
  if (Participant* old = find(claims->video.room, claims->identity)) {
    // Done before the new participant is inserted: the others hear that the old sid left before
    // the new one joins, and find does not meet two members with one identity in a room.
    dropParticipant(old, DisconnectReason::DuplicateIdentity, true);
  }
  auto p = std::make_shared<Participant>();
  p->sid = QStringLiteral("PA_") + random_id();
  p->identity = claims->identity;
  p->room = claims->video.room;
  p->claims = *claims;
  p->socket = socket;
  p->bucketAtMs = nowMs();
  p->inputBytes = kInputBytesPerSecond;
  p->inputMessages = kInputMessagesPerSecond;
  p->inputAtMs = p->bucketAtMs;
  p->floodWindowAtMs = p->bucketAtMs;
  p->pings = kPingsPerSecond;
  p->dataOutBytes = kDataOutBytesPerSecond;
  p->budgetAtMs = p->bucketAtMs;
  // Inserted before the signals are connected, because their handlers look the participant up by
  // socket.
  participants_.insert(socket, p);

  connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& t) { onText(socket, t); });
  connect(socket, &QWebSocket::binaryMessageReceived, this,
          [this, socket](const QByteArray& f) { onBinary(socket, f); });
  connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });

  control::Join join{p->room, describe(*p), {}, true};
  for (const auto& other : participants_) {
    if (other.get() != p.get() && other->room == p->room && !other->claims.video.hidden) {
      join.participants << describe(*other);
    }
  }
  sendTo(*p, join);
  if (!p->claims.video.hidden) {
    broadcast(p->room, control::ParticipantJoined{describe(*p)}, p.get());
  }
  emit participantJoined(p->room, p->identity);
}

ParticipantInfo RoomServer::describe(const Participant& p) const {
  ParticipantInfo out{p.sid, p.identity, p.claims.name, p.claims.metadata, {}};
  for (const auto& t : p.tracks) {
    out.tracks << t;
  }
  return out;
}

// Looks among one member's tracks, which keeps a client from unpublishing or muting another's by
// its sid. The pointer leads into the container and holds until that changes.
TrackInfo* RoomServer::trackBySid(Participant& owner, const QString& sid) {
  for (auto& t : owner.tracks) {
    if (t.sid == sid) {
      return &t;
    }
  }
  return nullptr;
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

// Charges a frame to the member's input budget, two token buckets refilled by elapsed time: one
// for bytes, and one for messages that binary frames do not use. After 250 ms of silence the
// message bucket has gained 500, up to its cap of 2000. Returns false for a frame to be dropped,
// and keeps refusing once the member is marked as leaving.
bool RoomServer::admit(Participant& p, qint64 bytes, bool control) {
  if (p.leaving) {
    return false;
  }
  const qint64 now = nowMs();
  const double seconds = static_cast<double>(std::max<qint64>(now - p.inputAtMs, 0)) / 1000.0;
  p.inputAtMs = now;
  p.inputBytes = std::min(kInputBytesPerSecond, p.inputBytes + kInputBytesPerSecond * seconds);
  p.inputMessages = std::min(kInputMessagesPerSecond, p.inputMessages + kInputMessagesPerSecond * seconds);
  const auto cost = static_cast<double>(bytes);
  if (cost <= p.inputBytes && (!control || p.inputMessages >= 1)) {
    p.inputBytes -= cost;
    p.inputMessages -= control ? 1 : 0;
    return true;
  }
  ++counters_.droppedFlood;
  // The window starts afresh with the first drop that comes more than 10 s after its start, so the
  // count belongs to one stretch of time and does not slide.
  if (now - p.floodWindowAtMs > kFloodWindowMs) {
    p.floodWindowAtMs = now;
    p.floodDrops = 0;
  }
  if (++p.floodDrops >= kFloodDropsToLeave) {
    ++counters_.floodersDropped;
    leaveLater(p, DisconnectReason::ParticipantRemoved);
  }
  return false;
}

// Adds what the time since the last call has earned and leaves checking and charging to the
// caller: 300 ms earn 3 pings, and the cap is 10. It has its own timestamp, apart from the one
// admit moves on.
void RoomServer::refill(Participant& p) {
  const qint64 now = nowMs();
  const double seconds = static_cast<double>(std::max<qint64>(now - p.budgetAtMs, 0)) / 1000.0;
  p.budgetAtMs = now;
  p.pings = std::min(kPingsPerSecond, p.pings + kPingsPerSecond * seconds);
  p.dataOutBytes = std::min(kDataOutBytesPerSecond, p.dataOutBytes + kDataOutBytesPerSecond * seconds);
}

// A member's requests within its spacing are merged into one at the end of it: the publisher's
// keyframes cost every viewer, so one member cannot make it send them back to back.
void RoomServer::askKeyframe(Participant& p, Participant& owner, const TrackInfo& track) {
  const std::uint32_t id = track.id;
  const qint64 now = nowMs();
  const auto last = p.keyframeAskedAtMs.constFind(id);
  // Asks at 0, 200 and 300 ms go like this: the first passes at once, the second sets a timer for
  // another 300 ms, and the third finds the track deferred and is merged.
  if (last == p.keyframeAskedAtMs.constEnd() || now - *last >= kMemberKeyframeSpacingMs) {
    p.keyframeAskedAtMs.insert(id, now);
    requestKeyframe(owner, track);
    return;
  }
  ++counters_.droppedBudget;
  if (p.keyframeDeferred.contains(id)) {
    return;
  }
  p.keyframeDeferred.insert(id);
  // The timer must neither keep a departed member alive nor use a dangling pointer, so it holds a
  // weak reference, taken from the list's shared pointer.
  std::weak_ptr<Participant> weak;
  for (auto& q : participants_) {
    if (q.get() == &p) {
      weak = q;
    }
  }
  QTimer::singleShot(kMemberKeyframeSpacingMs - (now - *last), this, [this, weak, id] {
    const auto asker = weak.lock();
    if (!asker) {
      return;
    }
    asker->keyframeDeferred.remove(id);
    Participant* publisher = ownerOf(id);
    if (publisher && asker->subscriptions.contains(id) && !asker->leaving) {
      asker->keyframeAskedAtMs.insert(id, nowMs());
      requestKeyframe(*publisher, publisher->tracks.value(id));
    }
  });
}

// Asked before a reply or relayed frame is written. True means the socket exists and can be used;
// false may also have marked the member as leaving, so a check here can end a connection.
bool RoomServer::writable(Participant& p) {
  if (!p.socket || p.leaving) {
    return false;
  }
  if (p.socket->bytesToWrite() > kMaxUnreadBytes) {
    ++counters_.stalledDropped;
    leaveLater(p, DisconnectReason::ParticipantRemoved);
    return false;
  }
  return true;
}

// Callers may be walking the participants: the member goes on the next turn of the loop.
void RoomServer::leaveLater(Participant& p, DisconnectReason reason) {
  // Set at once, though the removal waits: from here on admit and writable refuse the member, so
  // it is not charged, written to or counted as stalled again.
  p.leaving = true;
  std::weak_ptr<Participant> weak;
  for (auto& q : participants_) {
    if (q.get() == &p) {
      weak = q;
    }
  }
  QMetaObject::invokeMethod(
      this,
      [this, weak, reason] {
        if (auto q = weak.lock()) {
          dropParticipant(q.get(), reason, true);
        }
      },
      Qt::QueuedConnection);
}

void RoomServer::requestKeyframe(Participant& owner, const TrackInfo& track) {
  const std::uint32_t id = track.id;
  if (keyframePending_.contains(id)) {
    return;
  }
  const qint64 now = nowMs();
  const auto last = keyframeAskedAtMs_.find(id);
  if (last == keyframeAskedAtMs_.end() || now - *last >= kKeyframeSpacingMs) {
    keyframeAskedAtMs_.insert(id, now);
    sendTo(owner, control::KeyframeRequest{track.sid});
    return;
  }
  // Merged into one request at the end of the spacing.
  keyframePending_.insert(id);
  // With asks from two viewers at 0 and 30 ms, the second waits 70 ms. The owner is looked up
  // again by then, since it may have left or unpublished the track.
  QTimer::singleShot(kKeyframeSpacingMs - (now - *last), this, [this, id] {
    keyframePending_.remove(id);
    if (Participant* p = ownerOf(id)) {
      keyframeAskedAtMs_.insert(id, nowMs());
      sendTo(*p, control::KeyframeRequest{p->tracks.value(id).sid});
    }
  });
}

void RoomServer::sendTo(Participant& p, const control::ServerMessage& message) {
  if (writable(p)) {
    p.socket->sendTextMessage(control::write_message(message));
  }
}

void RoomServer::broadcast(const QString& room, const control::ServerMessage& message, const Participant* except) {
  const QString text = control::write_message(message);
  for (auto& p : participants_) {
    if (p.get() != except && p->room == room && writable(*p)) {
      p->socket->sendTextMessage(text);
    }
  }
}

void RoomServer::onText(QWebSocket* socket, const QString& text) {
  Participant* p = find(socket);
  if (!p || !admit(*p, static_cast<qint64>(text.size()), true)) {
    return;
  }
  auto msg = control::read_client_message(text);
  if (!msg) {
    ++counters_.badFrames;
    return;
  }
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, control::Ping>) {
          refill(*p);
          if (p->pings < 1) {
            ++counters_.droppedBudget;
            return;
          }
          p->pings -= 1;
          sendTo(*p, control::Pong{m.ts});
        } else if constexpr (std::is_same_v<T, control::Publish>) {
          onPublish(*p, m);
        } else if constexpr (std::is_same_v<T, control::Unpublish>) {
          onUnpublish(*p, m);
        } else if constexpr (std::is_same_v<T, control::Mute>) {
          onMute(*p, m);
        } else if constexpr (std::is_same_v<T, control::Subscribe>) {
          onSubscribe(*p, m);
        } else if constexpr (std::is_same_v<T, control::KeyframeRequest>) {
          onKeyframeRequest(*p, m);
        } else if constexpr (std::is_same_v<T, control::SendData>) {
          onData(*p, m);
        } else if constexpr (std::is_same_v<T, control::Leave>) {
          // Can destroy the participant, so nothing after this may touch p.
          dropParticipant(p, DisconnectReason::ClientInitiated, false);
        }
      },
      *msg);
}

void RoomServer::onPublish(Participant& p, const control::Publish& m) {
  TrackInfo t;
  t.participant = p.identity;
  t.kind = m.kind;
  t.source = m.source;
  t.name = m.name.left(128);
  t.width = m.width;
  t.height = m.height;
  QString refusal;
  const auto& grant = p.claims.video;
  if (!grant.canPublish) {
    refusal = QStringLiteral("not allowed to publish");
  } else if (!grant.canPublishSources.isEmpty() && !grant.canPublishSources.contains(source_name(t.source))) {
    refusal = QStringLiteral("not allowed to publish this source");
  } else if (!m.codec) {
    refusal = QStringLiteral("unknown codec");
  } else if (p.tracks.size() >= 16) {
    refusal = QStringLiteral("too many tracks");
  }
  if (!refusal.isEmpty()) {
    sendTo(p, control::PublishFailed{m.cid, refusal});
    return;
  }
  t.codec = *m.codec;
  // Random ids, so that a restarted server never reuses one a client still remembers.
  do {
    // Drawn again if it is 0 or in use in some room, as ownerOf finds a publisher by this number
    // alone.
    t.id = QRandomGenerator::global()->generate();
  } while (t.id == 0 || ownerOf(t.id));
  t.sid = QStringLiteral("TR_") + random_id();
  p.tracks.insert(t.id, t);
  // The cid lets the publisher match the answer to its request; the answer also brings the numeric
  // id that its media frames must carry.
  sendTo(p, control::Published{m.cid, t});
  if (!p.claims.video.hidden) {
    broadcast(p.room, control::TrackPublished{t}, &p);
  }
}

void RoomServer::onUnpublish(Participant& p, const control::Unpublish& m) {
  TrackInfo* t = trackBySid(p, m.track);
  if (!t) {
    sendTo(p, control::Unpublished{m.track, false});
    return;
  }
  // Copied first, because removing the track leaves t dangling.
  const std::uint32_t id = t->id;
  p.tracks.remove(id);
  for (auto& other : participants_) {
    other->subscriptions.remove(id);
  }
  sendTo(p, control::Unpublished{m.track, true});
  broadcast(p.room, control::TrackUnpublished{p.identity, m.track}, &p);
}

void RoomServer::onMute(Participant& p, const control::Mute& m) {
  if (TrackInfo* t = trackBySid(p, m.track)) {
    t->muted = m.muted;
    broadcast(p.room, control::TrackMuted{p.identity, t->sid, t->muted}, &p);
  }
}

void RoomServer::onSubscribe(Participant& p, const control::Subscribe& m) {
  Participant* owner = nullptr;
  TrackInfo* t = nullptr;
  for (auto& other : participants_) {
    if (other->room == p.room && other.get() != &p) {
      // The assignment is the test: t stays null when no other member of the room has the track,
      // which is also the case for a member asking for its own.
      if ((t = trackBySid(*other, m.track))) {
        owner = other.get();
        break;
      }
    }
  }
  if (!t || !p.claims.video.canSubscribe) {
    sendTo(p, control::Subscription{
                  m.track, false,
                  t ? QString::fromLatin1(control::kNotAllowedToSubscribe) : QStringLiteral("no such track")});
    return;
  }
  if (m.on) {
    p.subscriptions.insert(t->id);
    if (m.layer) {
      p.layers[t->id].wanted = *m.layer;
    }
  } else {
    p.subscriptions.remove(t->id);
    p.layers.remove(t->id);
  }
  sendTo(p, control::Subscription{m.track, m.on, {}});
  // Also runs when a subscriber merely changes its layer, since forwardLayer switches at a
  // keyframe and not before.
  if (m.on && t->kind == TrackKind::Video && owner) {
    // A new viewer needs a keyframe to start from.
    askKeyframe(p, *owner, *t);
  }
}

void RoomServer::onKeyframeRequest(Participant& p, const control::KeyframeRequest& m) {
  for (auto& other : participants_) {
    if (other->room != p.room) {
      continue;
    }
    if (const TrackInfo* t = trackBySid(*other, m.track); t && p.subscriptions.contains(t->id)) {
      askKeyframe(p, *other, *t);
    }
  }
}

void RoomServer::onData(Participant& p, const control::SendData& m) {
  if (!p.claims.video.canPublishData || m.payload.size() > kMaxDataPayload) {
    ++counters_.droppedData;
    sendTo(p, control::DataAck{m.cid, false});
    return;
  }
  const bool lost = !m.reliable && p.shape.lossPercent > 0 &&
                    std::uniform_real_distribution<double>(0, 100)(rng_) < p.shape.lossPercent;
  // The sender is the server's to say, never the client's.
  const control::ReceivedData out{p.identity, m.topic.left(256), m.payload};
  QList<Participant*> receivers;
  for (auto& other : participants_) {
    if (other.get() != &p && other->room == p.room && (m.to.isEmpty() || m.to.contains(other->identity))) {
      receivers << other.get();
    }
  }
  // A message is let through while the budget is not spent, so one to a large room is never too big.
  refill(p);
  if (p.dataOutBytes <= 0) {
    ++counters_.droppedBudget;
    sendTo(p, control::DataAck{m.cid, false});
    return;
  }
  // The balance may go below zero, and the member then waits until it is positive again. 10,000
  // bytes to 200 receivers cost 2,000,000; from a full 1,048,576 that leaves -951,424, which takes
  // about 0.9 s to earn back.
  p.dataOutBytes -= static_cast<double>(m.payload.size()) * static_cast<double>(receivers.size());
  int delivered = 0;
  if (!lost) {
    const QString text = control::write_message(out);
    for (Participant* other : receivers) {
      if (!writable(*other)) {
        continue;
      }
      // The limit is an eighth of the media one, so a slow receiver loses data while its media
      // still flows.
      if (other->socket->bytesToWrite() > kMaxDataBacklogBytes) {
        ++counters_.droppedBacklog;
        continue;
      }
      other->socket->sendTextMessage(text);
      ++delivered;
    }
  }
  if (delivered == 0) {
    ++counters_.droppedData;
  }
  if (m.reliable) {
    sendTo(p, control::DataAck{m.cid, true});
  }
}

void RoomServer::onBinary(QWebSocket* socket, const QByteArray& frame) {
  Participant* p = find(socket);
  if (!p || !admit(*p, frame.size(), false)) {
    return;
  }
  auto header = decode_media_header(frame);
  if (!header) {
    ++counters_.badFrames;
    return;
  }
  auto it = p->tracks.find(header->track);
  // The lookup in the sender's own tracks keeps a member from sending media under another's track
  // id; the kind must match as well.
  if (it == p->tracks.end() || it->kind != header->kind) {
    ++counters_.foreignTracks;
    return;
  }
  // A muted track's level is ignored, so its owner falls out of the speaker list after the hold
  // time unless another track keeps it there.
  if (header->kind == TrackKind::Audio && !it->muted) {
    p->level = header->level;
    p->levelAtMs = nowMs();
  }
  // Fed with frames that passed admit, ahead of the shaping in relay, so the estimate does not
  // reflect a shaped rate; tick applies that cap itself.
  p->uplink.on_frame(
      nowMs(), frame.size(),
      header->kind == TrackKind::Video ? std::optional(std::pair(header->track, header->timestamp)) : std::nullopt,
      header->sent);
  if (header->sent) {
    // Receivers get the frame as it was before the stamp.
    drop_send_stamp(frame, *header, unstamped_);
    header->sent.reset();
    relay(*p, *header, unstamped_);
  } else {
    relay(*p, *header, frame);
  }
}

// Puts a frame through the sender's shaped link in the order loss, rate, delay, so a frame lost at
// random uses no rate budget. Without shaping it goes straight to deliver.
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
    // At 1000 kbps the bucket holds 500,000 bits. A 25,000-byte frame takes 200,000 of them, which
    // 200 ms earn back; a frame over 62,500 bytes cannot pass at this rate.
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
    // The frame is captured as a copy that shares its bytes; a later write to the reused buffer
    // detaches, so the waiting frame stays as it was. If the sender leaves during the delay, the
    // frame is dropped.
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
  int top = 0;
  if (header.kind == TrackKind::Video) {
    // Remembers the highest layer seen on the track. While that is 0, its frames skip forwardLayer
    // and keep their numbers.
    int& seen = topLayer_[header.track];
    seen = std::max(seen, static_cast<int>(header.layer));
    top = seen;
  }
  for (auto& p : participants_) {
    if (p.get() == &from || p->room != from.room || !p->subscriptions.contains(header.track) || !p->socket) {
      continue;
    }
    std::uint32_t sequence = header.sequence;
    // Runs before the backlog checks, so a unit dropped by them has used up a number, and the
    // subscriber can see the gap.
    if (top > 0 && !forwardLayer(*p, header, top, sequence)) {
      continue;
    }
    if (!writable(*p)) {
      continue;
    }
    if (p->socket->bytesToWrite() > kMaxBacklogBytes) {
      ++counters_.droppedBacklog;
      continue;
    }
    if (sequence == header.sequence) {
      p->socket->sendBinaryMessage(frame);
    } else {
      // This subscriber's numbering differs: the frame goes out of the one scratch buffer, which
      // the socket copies from, rather than out of a new copy per subscriber and unit.
      relayScratch_.resize(frame.size());
      std::memcpy(relayScratch_.data(), frame.constData(), static_cast<std::size_t>(frame.size()));
      set_media_sequence(relayScratch_, sequence);
      p->socket->sendBinaryMessage(relayScratch_);
    }
    p->socket->flush();  // relayed at once, not on the loop's next turn
  }
}

// Decides whether a subscriber gets a unit of a layered track, and renumbers it so that the
// sequence runs on across a switch. Say 120 was the last number sent and a keyframe of the wanted
// layer arrives as 500: the offset becomes 121 - 500, the unit goes out as 121, and 501 follows as
// 122. The sums wrap at 32 bits, so a negative offset works, and a gap in the incoming numbers
// stays a gap.
bool RoomServer::forwardLayer(Participant& to, const MediaHeader& header, int top, std::uint32_t& sequence) {
  auto& choice = to.layers[header.track];
  // A wish above what the publisher has sent is lowered: wanted 2 with top 1 gives 1.
  const int target = std::min(choice.wanted, top);
  const int layer = header.layer;
  if (layer != choice.current) {
    // Switch only at a keyframe of the layer asked; until then the old layer goes on.
    if (layer != target || !header.keyframe()) {
      return false;
    }
    choice.current = layer;
    choice.offset = choice.nextOut - header.sequence;
  }
  sequence = header.sequence + choice.offset;
  choice.nextOut = sequence + 1;
  return true;
}

void RoomServer::onClosed(QWebSocket* socket) {
  if (Participant* p = find(socket)) {
    dropParticipant(p, DisconnectReason::ClientInitiated, false);
  }
}

// Takes a member out for good: list, subscriptions, socket, then the notice to the room. The
// caller's pointer must be alive on entry and is not to be used afterwards; tell decides whether
// the member first hears the reason.
void RoomServer::dropParticipant(Participant* p, DisconnectReason reason, bool tell) {
  // The list is keyed by socket, but the guarded pointer reads null once the socket is gone, so
  // the entry is then searched for by address.
  auto it = participants_.find(p->socket.data());
  if (it == participants_.end()) {
    for (it = participants_.begin(); it != participants_.end() && it->get() != p; ++it) {
    }
    if (it == participants_.end()) {
      return;
    }
  }
  // Keeps the participant alive past the erase, which could otherwise free it while its tracks,
  // socket and names are still needed.
  std::shared_ptr<Participant> keep = *it;
  participants_.erase(it);
  for (auto& other : participants_) {
    for (const auto& t : keep->tracks) {
      other->subscriptions.remove(t.id);
    }
  }
  if (QWebSocket* s = keep->socket.data()) {
    // Closing would otherwise signal back into onClosed.
    s->disconnect(this);
    if (tell) {
      s->sendTextMessage(control::write_message(control::ServerMessage{control::Leave{static_cast<int>(reason)}}));
      s->flush();
    }
    s->close();
    // Deleted later, as the call may come from one of this socket's own signals.
    s->deleteLater();
  }
  if (!keep->claims.video.hidden) {
    broadcast(keep->room, control::ParticipantLeft{keep->identity, keep->sid}, nullptr);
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
  // Searches from the start after each removal, since dropping a member changes the container and
  // would invalidate an iterator.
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

// Does the periodic work: logs drops, forgets old joins, sheds the worst backlogs, then goes over
// the members for stalls, speaking levels and bitrate targets, and lastly tells rooms whose
// speakers changed. Members are let go through leaveLater, since the list is being walked and raw
// pointers to them are held.
void RoomServer::tick() {
  const qint64 now = nowMs();
  logDrops();
  for (auto it = joinsAtMs_.begin(); it != joinsAtMs_.end();) {
    // The newest join is last, so once it is out of the window the whole entry is. An entry can
    // also be empty, when a first attempt was refused.
    it = !it->isEmpty() && now - it->back() < kJoinWindowMs ? std::next(it) : joinsAtMs_.erase(it);
  }
  QList<std::pair<qint64, Participant*>> backlogs;
  qint64 unsent = 0;
  for (auto& p : participants_) {
    if (p->socket && !p->leaving) {
      backlogs.append({p->socket->bytesToWrite(), p.get()});
      unsent += backlogs.back().first;
    }
  }
  if (unsent > config_.maxUnsentBytes) {
    // The largest backlogs go first, which needs the fewest departures: 60, 50 and 10 MB against a
    // limit of 100 MB lose the first alone and stop at 60.
    std::sort(backlogs.begin(), backlogs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [bytes, p] : backlogs) {
      if (unsent <= config_.maxUnsentBytes) {
        break;
      }
      ++counters_.stalledDropped;
      leaveLater(*p, DisconnectReason::ParticipantRemoved);
      unsent -= bytes;
    }
  }
  QHash<QString, QList<std::pair<int, QString>>> speaking;
  for (auto& p : participants_) {
    if (p->socket && !p->leaving && p->socket->bytesToWrite() > kMaxBacklogBytes) {
      // 0 stands for not backed up. One tick below the bound clears it, so removal takes a backlog
      // found at every tick of the period.
      if (p->backedUpSinceMs == 0) {
        p->backedUpSinceMs = now;
      } else if (now - p->backedUpSinceMs > kStalledMs) {
        ++counters_.stalledDropped;
        leaveLater(*p, DisconnectReason::ParticipantRemoved);
      }
    } else {
      p->backedUpSinceMs = 0;
    }
    // Smaller levels are louder: 30 is speaking, 60 is not. A zero time means no audio level has
    // been taken yet.
    if (p->levelAtMs > 0 && now - p->levelAtMs <= kSpeakerHoldMs && p->level < kSpeakerLevel) {
      speaking[p->room].append({p->level, p->identity});
    }
    // Each video publisher hears what its link carries as its frames arrive here, and no more than
    // a shaped link's cap with some headroom.
    const qint64 carried = p->uplink.target(now);
    for (const auto& t : p->tracks) {
      if (t.kind == TrackKind::Video) {
        const qint64 bps =
            p->shape.rateKbps > 0 ? std::min(carried, static_cast<qint64>(p->shape.rateKbps) * 1000 * 9 / 10) : carried;
        sendTo(*p, control::TargetBitrate{t.sid, bps});
      }
    }
  }
  QSet<QString> rooms;
  for (const auto& p : participants_) {
    rooms.insert(p->room);
  }
  // Rooms with a remembered speaker list are added, so one whose last member has left is visited
  // once more and forgotten below.
  rooms.unite(QSet<QString>(last_speakers_.keyBegin(), last_speakers_.keyEnd()));
  for (const QString& room : rooms) {
    auto list = speaking.value(room);
    // Loudest first; equal levels fall back to the identity, which keeps the order steady.
    std::sort(list.begin(), list.end());
    QStringList names;
    control::Speakers speakers;
    for (const auto& [level, identity] : list) {
      names << identity;
      speakers.speakers << control::Speaker{identity, level};
    }
    // Names and their order are compared, not levels, so a change of loudness that keeps the order
    // sends nothing. When the last speaker falls silent, the room gets one empty list.
    if (names != last_speakers_.value(room)) {
      last_speakers_.insert(room, names);
      broadcast(room, speakers, nullptr);
    }
    if (names.isEmpty() && participants(room).isEmpty()) {
      last_speakers_.remove(room);
    }
  }
}

}  // namespace tovrin::room
