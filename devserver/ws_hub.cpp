/*
 * Turns accepted TCP sockets into WebSocket connections tied to a user and routes JSON frames to
 * them. accept() records the user under the peer port; onConnection() claims that record once the
 * handshake is done, wires the socket's signals and emits joined. The sending, presence and
 * closing methods all walk the same client list, and a disconnect takes the socket out of it
 * before left is emitted.
 */
#include "devserver/ws_hub.h"

#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>

namespace tovrin::devserver {

WsHub::WsHub(QObject* parent)
    : QObject(parent), ws_(QStringLiteral("tovrin-devserver"), QWebSocketServer::NonSecureMode, this) {
  connect(&ws_, &QWebSocketServer::newConnection, this, &WsHub::onConnection);
}

void WsHub::accept(QTcpSocket* socket, std::int64_t user) {
  pendingUpgrades_.insert(socket->peerPort(), user);
  // The user must be recorded first, since onConnection() aborts a socket whose port has no entry.
  ws_.handleConnection(socket);
}

void WsHub::onConnection() {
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
    // Asked before the append, otherwise the new socket itself would make the user count as
    // online.
    const bool wasOnline = online(me);
    clients_.append({socket, me});
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket, me](const QString& text) { emit frameReceived(socket, me, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket, me] {
      clients_.removeIf([socket](const Client& c) { return c.socket == socket; });
      socket->deleteLater();
      emit left(socket, me);
    });
    emit joined(socket, me, wasOnline);
  }
}

void WsHub::sendTo(QWebSocket* socket, const Json& frame) {
  // Invalid UTF-8 in a string becomes a replacement character; the default handler would throw.
  socket->sendTextMessage(QString::fromStdString(frame.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void WsHub::sendError(QWebSocket* socket, const std::string& code, const std::string& message) {
  sendTo(socket, Json{{"t", "error"}, {"d", {{"code", code}, {"message", message}}}});
}

void WsHub::broadcast(const Json& frame) {
  for (const Client& c : clients_)
    sendTo(c.socket, frame);
}

void WsHub::sendToUser(std::int64_t user, const Json& frame) {
  for (const Client& c : clients_) {
    if (c.user == user)
      sendTo(c.socket, frame);
  }
}

void WsHub::sendToOthers(std::int64_t user, const Json& frame) {
  for (const Client& c : clients_) {
    if (c.user != user)
      sendTo(c.socket, frame);
  }
}

bool WsHub::online(std::int64_t user) const {
  return std::any_of(clients_.begin(), clients_.end(), [user](const Client& c) { return c.user == user; });
}

void WsHub::closeAll() {
  // Walks a copy because a disconnect edits clients_; deleteLater() keeps the copied pointers
  // valid through the loop.
  const QList<Client> all = clients_;
  for (const Client& c : all)
    c.socket->close();
}

void WsHub::closeUser(std::int64_t user) {
  const QList<Client> all = clients_;
  for (const Client& c : all) {
    if (c.user == user)
      c.socket->close();
  }
}

}  // namespace tovrin::devserver
