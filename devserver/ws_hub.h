#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QWebSocketServer>

#include <cstdint>
#include <string>

#include "devserver/store.h"

class QTcpSocket;
class QWebSocket;

namespace tovrin::devserver {

/// The `/ws` connections: which user each socket belongs to, and sending to one socket, one
/// user, everyone but one user, or all. Runs on the process's one event loop.
class WsHub : public QObject {
  Q_OBJECT
 public:
  explicit WsHub(QObject* parent = nullptr);

  /// Completes the handshake of an upgrade already checked for `user`.
  void accept(QTcpSocket* socket, std::int64_t user);

  void sendTo(QWebSocket* socket, const Json& frame);
  void sendError(QWebSocket* socket, const std::string& code, const std::string& message);
  void broadcast(const Json& frame);
  void sendToUser(std::int64_t user, const Json& frame);
  void sendToOthers(std::int64_t user, const Json& frame);
  bool online(std::int64_t user) const;
  void closeAll();
  /// Closes every socket of one user (a test's dropped link).
  void closeUser(std::int64_t user);

 signals:
  /// The socket is counted now; `wasOnline` tells whether the user had another one already.
  void joined(QWebSocket* socket, std::int64_t user, bool wasOnline);
  void frameReceived(QWebSocket* socket, std::int64_t user, const QString& text);
  /// The socket closed and is no longer counted.
  void left(QWebSocket* socket, std::int64_t user);

 private:
  struct Client {
    QWebSocket* socket;
    std::int64_t user;
  };

  void onConnection();

  QWebSocketServer ws_;
  QHash<quint16, std::int64_t> pendingUpgrades_;  // peer port -> user, until the handshake ends
  QList<Client> clients_;
};

}  // namespace tovrin::devserver
