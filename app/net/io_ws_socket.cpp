/*
 * Opens WebSocket connections, choosing the transport by URL scheme, and adapts QWebSocket to the
 * WsSocket signals. Two flags drive the adapter: open_ is set once the upgrade succeeds, done_
 * once the outcome is settled. A failure before open_ is reported as connectFailed, a later end as
 * ended, and done_ keeps a second report from following. errorType_ gathers the reason until the
 * disconnect delivers it.
 */
#include "app/net/io_ws_socket.h"

#include <QMetaEnum>
#include <QNetworkRequest>
#include <QRegularExpression>

#include "app/net/plain_ws_socket.h"

namespace tovrin::app {

WsConnector connectIo(base::Timers& timers) {
  // The connector holds timers by reference, so that object must outlive it.
  return [&timers](const QUrl& uri, const WsHeaders& headers) -> std::unique_ptr<WsSocket> {
    // QWebSocket loads Qt's TLS backend even for ws://: a plain server gets a plain socket.
    if (uri.scheme() == QLatin1String("ws")) {
      return std::make_unique<PlainWsSocket>(uri, headers, timers, IoWsSocket::kMaxMessageBytes);
    }
    return std::make_unique<IoWsSocket>(uri, headers, timers);
  };
}

QString IoWsSocket::errorName(QAbstractSocket::SocketError error) {
  // valueToKey gives null for a value the enum does not list, hence the fallback name.
  const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
  return name ? QString::fromLatin1(name) : QStringLiteral("SocketError");
}

bool IoWsSocket::isUnauthorizedText(const QString& errorText) {
  // Qt words it as "...: Unhandled http status code: 401 (Unauthorized)."
  static const QRegularExpression re(QStringLiteral("status code:? *401\\b"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re.match(errorText).hasMatch();
}

IoWsSocket::IoWsSocket(const QUrl& uri, const WsHeaders& headers, base::Timers& timers, qint64 maxMessageBytes)
    : pingTimer_(timers) {
  // Both limits are needed, since a message may come as one frame or be spread over many.
  socket_.setMaxAllowedIncomingMessageSize(quint64(maxMessageBytes));
  socket_.setMaxAllowedIncomingFrameSize(quint64(maxMessageBytes));
  connect(&socket_, &QWebSocket::aboutToClose, this, [this] {
    // QWebSocket closes by itself on a message over the limit; the end says why.
    if (open_ && !done_ && socket_.closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
      errorType_ = QStringLiteral("FrameTooLarge");
  });
  connect(&socket_, &QWebSocket::connected, this, [this] {
    // Set before opened() is emitted, so a slot may call send() at once.
    open_ = true;
    // pongSeen_ starts true, so the tick at 15 s sends the first ping; without a pong by the tick
    // at 30 s the socket is aborted. errorType_ is set before abort() because onDisconnected
    // passes it on.
    pingTimer_.start_repeating(kPingMs, [this] {
      if (!pongSeen_) {
        // The peer stopped answering: end the socket, as a dead connection would.
        errorType_ = QStringLiteral("PingTimeout");
        socket_.abort();
        return;
      }
      pongSeen_ = false;
      socket_.ping();
    });
    emit opened();
  });
  connect(&socket_, &QWebSocket::pong, this, [this] { pongSeen_ = true; });
  connect(&socket_, &QWebSocket::textMessageReceived, this, [this](const QString& t) {
    if (!done_)
      emit text(t);
  });
  connect(&socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &IoWsSocket::onError);
  connect(&socket_, &QWebSocket::disconnected, this, &IoWsSocket::onDisconnected);
  QNetworkRequest request(uri);
  for (const auto& [name, value] : headers)
    request.setRawHeader(name, value);
  socket_.open(request);
}

IoWsSocket::~IoWsSocket() {
  // Signals are cut before abort(), so that tearing down the socket cannot call back into an
  // object being destroyed.
  done_ = true;
  socket_.disconnect(this);
  socket_.abort();
}

bool IoWsSocket::send(const QString& text) {
  if (!open_ || done_)
    return false;
  const QByteArray utf8 = text.toUtf8();
  // sendTextMessage counts bytes, not UTF-16 units: "é" is one unit but two bytes, so the
  // comparison uses the UTF-8 size.
  return socket_.sendTextMessage(text) == utf8.size();
}

void IoWsSocket::close() {
  pingTimer_.cancel();
  done_ = true;
  socket_.disconnect(this);
  socket_.abort();
}

void IoWsSocket::onError(QAbstractSocket::SocketError error) {
  if (done_)
    return;
  // Before the upgrade an error is final. Afterwards it is only noted, and the first reason stays,
  // so an earlier "PingTimeout" is not overwritten; onDisconnected then reports it.
  if (!open_) {
    done_ = true;
    pingTimer_.cancel();
    const bool unauthorized = isUnauthorizedText(socket_.errorString());
    emit connectFailed(unauthorized, unauthorized ? QStringLiteral("WsUnauthorized") : errorName(error));
    return;
  }
  if (errorType_.isEmpty())
    errorType_ = errorName(error);
}

void IoWsSocket::onDisconnected() {
  if (done_)
    return;
  done_ = true;
  pingTimer_.cancel();
  if (!open_) {
    // QWebSocket may report a failed dial only as a disconnect, with the error left on the socket.
    const QAbstractSocket::SocketError error = socket_.error();
    const bool unauthorized = isUnauthorizedText(socket_.errorString());
    emit connectFailed(unauthorized, unauthorized ? QStringLiteral("WsUnauthorized")
                                     : error != QAbstractSocket::UnknownSocketError
                                         ? errorName(error)
                                         : QStringLiteral("ConnectionClosed"));
    return;
  }
  // Empty when the connection closed without a recorded error.
  emit ended(errorType_);
}

}  // namespace tovrin::app
