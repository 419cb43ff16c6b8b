#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace tovrin::base {
class Timers;
}

namespace tovrin::app {

using WsHeaders = QList<QPair<QByteArray, QByteArray>>;

/// The socket under the link. A socket starts dialling when it is made and then emits exactly one
/// of opened() or connectFailed(); after opened() it emits text() per text message (binary ones
/// are dropped without a trace) and at most one ended().
class WsSocket : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  /// Sends one text message; false when the socket cannot take it.
  virtual bool send(const QString& text) = 0;
  /// Closes (or abandons a dial) without a status code and without any further signal.
  virtual void close() = 0;

 signals:
  void opened();
  /// `unauthorized` when the upgrade was refused with HTTP 401; `errorType` names the failure's
  /// kind and never carries its message.
  void connectFailed(bool unauthorized, const QString& errorType);
  void text(const QString& text);
  /// The open socket ended; `errorType` is empty for a plain close.
  void ended(const QString& errorType);
};

using WsConnector = std::function<std::unique_ptr<WsSocket>(const QUrl& uri, const WsHeaders& headers)>;

/// The real connector over QWebSocket; keep-alive pings every 15 s through `timers`.
WsConnector connectIo(base::Timers& timers);

}  // namespace tovrin::app
