#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>

#include "livekit_signal.pb.h"

class QWebSocket;

namespace tovrin::room::livekit {

/// LiveKit's signalling on one WebSocket: protobuf requests out, responses in, the pings the
/// server asks for at join, and a watchdog on its answers (the server never drops a client that
/// falls silent, so the client must). Keeps the newest access token the server handed out and the
/// own participant's sid, which a resume needs. Lives on the owner's thread; the socket belongs
/// to the owner's connection.
class SignalClient : public QObject {
  Q_OBJECT
 public:
  /// The protocol version spoken: two peer connections, the server offering the subscriber.
  static constexpr int kProtocol = 16;

  explicit SignalClient(QObject* parent = nullptr);
  ~SignalClient() override;

  /// The query items of a first join (next to "access_token").
  static QList<QPair<QString, QString>> joinQuery(bool autoSubscribe);
  /// Those of a resume of the session this client joined (its sid), or of a fresh join.
  QList<QPair<QString, QString>> reconnectQuery(bool resume, bool autoSubscribe) const;

  /// The response a frame carries; nullopt for one that is not a LiveKit signal response.
  static std::optional<lk::SignalResponse> parse(const QByteArray& frame);

  /// Takes the socket of a new connection; the watchdog starts with its first response.
  void attach(QWebSocket* socket);
  /// Handles one response (the client's own bookkeeping), then hands it to `onResponse`.
  void handle(const lk::SignalResponse& response);
  void send(const lk::SignalRequest& request);
  /// Sends a ping now; `ts` comes back in the pong.
  void ping(qint64 tsMs);

  std::function<void(const lk::SignalResponse&)> onResponse;
  /// The server stopped answering within its ping time-out; the socket has been aborted.
  std::function<void()> onTimeout;

  const QString& refreshToken() const { return refreshToken_; }
  const QString& participantSid() const { return sid_; }
  bool resumeAllowed() const { return resumeAllowed_; }
  int pingIntervalS() const { return pingIntervalS_; }
  int pingTimeoutS() const { return pingTimeoutS_; }
  /// The last ping's round trip in milliseconds; nullopt before the first pong.
  std::optional<qint64> rttMs() const { return rttMs_; }

 private:
  void armWatchdog();

  QPointer<QWebSocket> socket_;
  QTimer pinger_;
  QTimer watchdog_;
  QString refreshToken_;
  QString sid_;
  bool resumeAllowed_ = true;
  int pingIntervalS_ = 0;
  int pingTimeoutS_ = 0;
  std::optional<qint64> rttMs_;
};

}  // namespace tovrin::room::livekit
