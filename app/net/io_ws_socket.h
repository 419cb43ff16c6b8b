#pragma once

#include <QWebSocket>

#include "app/net/ws_socket.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// WsSocket over QWebSocket. QWebSocket 6.4 has no handshake or pong time-out and reports a
/// refused upgrade only in its error text, so both are handled here, in one place.
class IoWsSocket final : public WsSocket {
  Q_OBJECT
 public:
  static constexpr std::int64_t kPingMs = 15000;
  /// The largest text message taken: a few times the ready frame of a large community. A larger
  /// one ends the socket ("FrameTooLarge") before it is held in memory or read.
  static constexpr qint64 kMaxMessageBytes = 16 * 1024 * 1024;

  IoWsSocket(const QUrl& uri, const WsHeaders& headers, base::Timers& timers,
             qint64 maxMessageBytes = kMaxMessageBytes);
  ~IoWsSocket() override;
  bool send(const QString& text) override;
  void close() override;

  /// True when QWebSocket's error text names a refused upgrade with status 401.
  static bool isUnauthorizedText(const QString& errorText);
  /// A socket error by its enum name, as the link above names an ended socket's error.
  static QString errorName(QAbstractSocket::SocketError error);

 private:
  void onError(QAbstractSocket::SocketError error);
  void onDisconnected();

  QWebSocket socket_;
  base::Timer pingTimer_;
  bool open_ = false;
  bool done_ = false;
  bool pongSeen_ = true;
  QString errorType_;
};

}  // namespace tovrin::app
