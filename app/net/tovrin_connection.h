#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include "app/diag/log_text.h"
#include "app/net/ws_socket.h"
#include "app/proto/client_msg.h"
#include "app/proto/server_msg.h"
#include "base/clock.h"
#include "base/timer.h"
#include "tovrin/version.h"

Q_DECLARE_LOGGING_CATEGORY(lcNetWs)

namespace tovrin::app {

/// A server frame as the link delivers it: one immutable record shared by every listener.
using ServerFrame = std::shared_ptr<const ServerMsg>;

enum class LinkState { connecting, waiting, ready, loggedOut, closed };

QString linkStateName(LinkState state);
/// "LinkState." followed by the name.
QString toString(LinkState state);

/// The one WebSocket link to the community server: dials "/ws" with the session token, waits for
/// `ready`, delivers the server's frames, sends client frames while ready, and redials with a
/// back-off. Runs on the owner's event loop; a generation counter stands in for locking, so a
/// continuation of an earlier socket, attempt or wait finds it moved on and does nothing.
class TovrinConnection : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kClientVersion = kProductVersion;
  static constexpr std::int64_t kReadyTimeoutMs = 10000;
  /// A dial (TCP, TLS and upgrade) that has not finished by then counts as failed.
  static constexpr std::int64_t kConnectTimeoutMs = 10000;
  static constexpr std::int64_t kFirstRetryMs = 1000;
  static constexpr std::int64_t kMaxRetryMs = 30000;
  static constexpr std::int64_t kRestartRetryMs = 1000;
  static constexpr std::int64_t kRestartWindowMs = 60000;

  /// `connect` defaults to connectIo over `timers`.
  TovrinConnection(QUrl server, QString token, base::Timers& timers, WsConnector connect = {},
                   QObject* parent = nullptr);
  ~TovrinConnection() override;

  void start();
  /// Sends one client frame; true when it was handed to the socket. Never queues, never retries.
  bool send(const ClientMsg& frame);
  void reconnectNow(const QString& reason);
  void close();

  static QUrl wsUri(const QUrl& server);

  LinkState state() const { return state_; }
  bool serverRestarting() const { return serverRestarting_; }
  /// The last ready came after a server restart (announced, or a new start time).
  bool restartedAtReady() const { return restarted_; }
  std::optional<QString> endReason() const { return endReason_; }
  std::int64_t retryDelayMs() const { return retryDelayMs_; }
  const QUrl& server() const { return server_; }

 signals:
  /// Synchronous: every time the state is set, and when serverRestarting is set or runs out.
  void changed();
  /// Asynchronous, in order: every frame but restarting, session_ended and unknown tags.
  void message(const tovrin::app::ServerFrame& frame);
  /// Asynchronous: every ready after the first one on this link.
  void readyAgain();
  /// Asynchronous: both streams are closed after close().
  void streamsClosed();

 private:
  bool sendFailed(const QString& typeName);
  void attempt();
  void dropped(std::uint64_t g);
  void teardown();
  void wait();
  void set(LinkState s);
  void onText(std::uint64_t g, const QString& text);
  void onReady(const ServerFrame& frame, const ServerReady& ready);
  void deliver(const ServerFrame& frame);

  QUrl server_;
  QString token_;
  base::Timers& timers_;
  LogRepeats repeats_{timers_, 10, 60000};
  WsConnector connect_;
  LinkState state_ = LinkState::connecting;
  std::int64_t retryDelayMs_ = kFirstRetryMs;
  std::unique_ptr<WsSocket> socket_;
  base::Timer timer_{timers_};
  base::Timer restartWindow_{timers_};
  bool started_ = false;
  bool hadReady_ = false;
  bool serverRestarting_ = false;
  bool restartAnnounced_ = false;
  bool restarted_ = false;
  bool streamsClosed_ = false;
  std::optional<std::int64_t> serverStarted_;
  std::uint64_t generation_ = 0;
  std::optional<QString> endReason_;
};

}  // namespace tovrin::app
