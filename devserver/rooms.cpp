/*
 * Puts a room server behind WebSocket upgrades of TCP sockets accepted elsewhere, and signs tokens
 * with the same key and secret that server is configured with. The WebSocket server here does not
 * listen; it only performs the handshake on sockets given to it, and its newConnection signal
 * passes the result on to the room server. Text commands reach both the minting and the room
 * server.
 */
#include "devserver/rooms.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QWebSocket>

namespace tovrin::devserver {
namespace {

QByteArray random_secret() {
  QByteArray out(32, '\0');
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(out.data()), out.size() / 4);
  return out;
}

}  // namespace

// Members are built in declaration order: key_ and secret_ must stay declared before server_,
// which reads the members because the parameters may be moved from by then.
Rooms::Rooms(QString key, QByteArray secret, QObject* parent)
    : QObject(parent),
      key_(std::move(key)),
      secret_(secret.isEmpty() ? random_secret() : std::move(secret)),
      server_(room::RoomServerConfig{key_, secret_, {}, 1}, this),
      ws_(QStringLiteral("tovrin-rooms"), QWebSocketServer::NonSecureMode, this) {
  connect(&ws_, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket* socket = ws_.nextPendingConnection()) {
      server_.handleConnection(socket);
    }
  });
}

void Rooms::upgrade(QTcpSocket* socket) {
  room::prepare_room_socket(*socket);
  ws_.handleConnection(socket);
}

// An empty or unknown role grants both directions. Data may be published in every role, a viewer's
// included.
QString Rooms::mintToken(const QString& room, const QString& identity, const QString& role) const {
  return mintGrants(room, identity, role != QLatin1String("viewer"), role != QLatin1String("publisher"), true);
}

QString Rooms::mintGrants(const QString& room, const QString& identity, bool publish, bool subscribe,
                          bool publishData) const {
  room::TokenClaims c;
  c.issuer = key_;
  c.identity = identity;
  c.name = identity;
  // Backdated by ten seconds so that a verifier whose clock is slightly behind accepts a fresh
  // token.
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + tokenLife_;
  c.video.room = room;
  c.video.roomJoin = true;
  c.video.canPublish = publish;
  c.video.canSubscribe = subscribe;
  c.video.canPublishData = publishData;
  return room::mint_token(c, secret_);
}

// Issuer and validity window given by the caller are overwritten; the other claims are signed as
// they came.
QString Rooms::mintToken(room::TokenClaims claims) const {
  claims.issuer = key_;
  claims.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
  claims.expiresAt = QDateTime::currentSecsSinceEpoch() + tokenLife_;
  return room::mint_token(claims, secret_);
}

std::optional<QString> Rooms::control(const QStringList& words) {
  const QString cmd = words.value(0);
  if (cmd == QLatin1String("room-token") && words.size() >= 3) {
    return mintToken(words[1], words[2], words.value(3));
  }
  if (cmd == QLatin1String("room-remove") && words.size() >= 3) {
    // An empty string means done with nothing to say; nullopt also covers a removal that the room
    // server reports as failed.
    return server_.removeParticipant(words[1], words[2]) ? std::optional<QString>(QString()) : std::nullopt;
  }
  if (cmd == QLatin1String("room-delete") && words.size() >= 2) {
    return server_.deleteRoom(words[1]) ? std::optional<QString>(QString()) : std::nullopt;
  }
  if (cmd == QLatin1String("room-shape") && words.size() >= 6) {
    bool a = false;
    bool b = false;
    bool c = false;
    const room::LinkShape shape{words[3].toInt(&a), words[4].toDouble(&b), words[5].toInt(&c)};
    // All three numbers are checked before the server sees the shape, so a malformed command
    // changes nothing.
    if (!a || !b || !c || shape.rateKbps < 0 || shape.lossPercent < 0 || shape.lossPercent > 100 || shape.delayMs < 0) {
      return std::nullopt;
    }
    server_.setLinkShape(words[1], words[2], shape);
    return QString();
  }
  return std::nullopt;
}

}  // namespace tovrin::devserver
