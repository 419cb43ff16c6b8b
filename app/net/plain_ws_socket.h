#pragma once

#include <QByteArray>
#include <QTcpSocket>

#include "app/net/ws_socket.h"
#include "base/timer.h"

namespace tovrin::app {

/// WsSocket for a ws:// server over a plain TCP socket: the client side of the WebSocket protocol
/// (upgrade, masked frames out, fragmented and control frames in), with the same signals, limits
/// and keep-alive as IoWsSocket. QWebSocket makes Qt load its TLS backend (OpenSSL) even for a
/// plain server, and that stays resident for the whole session.
class PlainWsSocket final : public WsSocket {
  Q_OBJECT
 public:
  PlainWsSocket(const QUrl& uri, const WsHeaders& headers, base::Timers& timers, qint64 maxMessageBytes);
  ~PlainWsSocket() override;
  bool send(const QString& text) override;
  void close() override;

 private:
  void onConnected();
  void onReadable();
  bool readHandshake();
  bool readFrames();
  void sendFrame(char opcode, const QByteArray& payload);
  void fail(bool unauthorized, const QString& errorType);
  void drop();
  void endWith(const QString& errorType);
  void onDisconnected();

  QTcpSocket socket_;
  base::Timer pings_;
  QByteArray request_;
  QByteArray accept_;
  QByteArray in_;
  QByteArray message_;
  qint64 maxMessageBytes_;
  bool open_ = false;
  bool done_ = false;
  bool pongSeen_ = true;
  bool closing_ = false;
  // The kind of the message being gathered from fragments: 0 none, 1 text, 2 binary.
  char messageKind_ = 0;
  QString errorType_;
};

}  // namespace tovrin::app
