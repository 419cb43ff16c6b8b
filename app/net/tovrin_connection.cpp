/*
 * Keeps a WebSocket link to the server up and hands its frames to listeners. attempt() dials, a
 * failure or a lost socket leads through teardown() to wait(), and wait() dials again after a
 * delay, until a refused token, an ended session or close() stops the cycle. Each dial and each
 * wait takes a new generation_ number; socket and retry callbacks that carry an older one do
 * nothing. timer_ serves in turn as dial limit, ready limit and retry delay. State changes are
 * signalled at once, frames through the event loop.
 */
#include "app/net/tovrin_connection.h"

#include <QDateTime>

Q_LOGGING_CATEGORY(lcNetWs, "net.ws")

namespace tovrin::app {

namespace {
QString errorTypeName(const ProtoError& error) {
  switch (error.kind) {
    case ProtoError::Kind::format:
      return QStringLiteral("FormatError");
    case ProtoError::Kind::type:
      return QStringLiteral("TypeError");
    case ProtoError::Kind::state:
      return QStringLiteral("StateError");
  }
  return QStringLiteral("ProtoError");
}

// The tag of a frame that did not read, when it had a string one.
QString tagOf(const ProtoError& error) {
  if (error.source.is_object()) {
    const auto t = error.source.find("t");
    if (t != error.source.end() && t->is_string())
      return QString::fromStdString(t->get<std::string>());
  }
  return QStringLiteral("?");
}
}  // namespace

QString linkStateName(LinkState state) {
  switch (state) {
    case LinkState::connecting:
      return QStringLiteral("connecting");
    case LinkState::waiting:
      return QStringLiteral("waiting");
    case LinkState::ready:
      return QStringLiteral("ready");
    case LinkState::loggedOut:
      return QStringLiteral("loggedOut");
    case LinkState::closed:
      return QStringLiteral("closed");
  }
  return QStringLiteral("unknown");
}

QString toString(LinkState state) {
  return QStringLiteral("LinkState.") + linkStateName(state);
}

TovrinConnection::TovrinConnection(QUrl server, QString token, base::Timers& timers, WsConnector connect,
                                   QObject* parent)
    : QObject(parent),
      server_(std::move(server)),
      token_(std::move(token)),
      timers_(timers),
      connect_(connect ? std::move(connect) : connectIo(timers)) {}

TovrinConnection::~TovrinConnection() {
  // Makes callbacks from the last dial or wait stale before the socket is taken down.
  ++generation_;
  teardown();
}

// Built from an empty URL, so user info, query and fragment of the server address are not carried
// over. An https server with port 8443 and path "/chat/" gives wss, port 8443 and "/chat/ws"; a
// port of -1 means that none was given.
QUrl TovrinConnection::wsUri(const QUrl& server) {
  QString path = server.path();
  if (path.endsWith(QLatin1Char('/')))
    path.chop(1);
  QUrl uri;
  uri.setScheme(server.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
  uri.setHost(server.host());
  if (server.port() != -1)
    uri.setPort(server.port());
  uri.setPath(path + QStringLiteral("/ws"));
  return uri;
}

void TovrinConnection::start() {
  if (started_)
    return;
  started_ = true;
  endReason_.reset();
  attempt();
}

// Directly connected listeners run inside this call and may call close() or reconnectNow(). A
// caller with more to do afterwards must compare generation_ with the number it held before.
void TovrinConnection::set(LinkState s) {
  state_ = s;
  emit changed();
}

void TovrinConnection::attempt() {
  const std::uint64_t g = ++generation_;
  set(LinkState::connecting);
  if (g != generation_)
    return;  // a listener closed or re-dialled the link
  const WsHeaders headers{{"Authorization", "Bearer " + token_.toUtf8()}, {"x-tovrin-version", kClientVersion}};
  // The old socket is already gone here, since each path that dials again runs teardown() first.
  // The handlers are attached after the connector returns, so a signal emitted inside connect_
  // would be missed.
  socket_ = connect_(wsUri(server_), headers);
  WsSocket* socket = socket_.get();
  connect(socket, &WsSocket::connectFailed, this, [this, g](bool unauthorized, const QString& type) {
    if (g != generation_)
      return;
    teardown();
    // No wait() follows, so a refused token ends the retries.
    if (unauthorized) {
      qCWarning(lcNetWs, "server refused the session token (401)");
      set(LinkState::loggedOut);
      return;
    }
    qCInfo(lcNetWs).noquote() << "connect failed: " + type;
    wait();
  });
  connect(socket, &WsSocket::opened, this, [this, g] {
    if (g != generation_)
      return;
    // An open socket is not yet a ready link: from here timer_ limits the wait for the "ready"
    // frame, and onReady() cancels it.
    timer_.start(kReadyTimeoutMs, [this, g] {
      if (g != generation_)
        return;
      qCWarning(lcNetWs, "no ready within 10 s, retrying");
      dropped(g);
    });
  });
  connect(socket, &WsSocket::text, this, [this, g](const QString& text) { onText(g, text); });
  connect(socket, &WsSocket::ended, this, [this, g](const QString& type) {
    if (g != generation_)
      return;
    if (!type.isEmpty())
      qCInfo(lcNetWs).noquote() << "socket error: " + type;
    dropped(g);
  });
  // A stalled dial must not hang the link: give up on it and go on with the back-off.
  timer_.start(kConnectTimeoutMs, [this, g] {
    if (g != generation_)
      return;
    teardown();
    qCInfo(lcNetWs, "connect failed: timeout");
    wait();
  });
}

void TovrinConnection::dropped(std::uint64_t g) {
  if (g != generation_)
    return;
  teardown();
  wait();
}

// Disconnecting comes before close(), so signals caused by closing cannot come back as a lost
// connection and start a second retry. It changes neither state_ nor generation_; that is left to
// the caller.
void TovrinConnection::teardown() {
  timer_.cancel();
  if (std::unique_ptr<WsSocket> socket = std::move(socket_)) {
    socket->disconnect(this);
    socket->close();
    // May be inside one of its own signals: let the event loop delete it.
    socket.release()->deleteLater();
  }
}

// The delay is read before it is doubled: with retryDelayMs_ at 2000 this wait lasts 2000 ms and
// the next 4000 ms, capped at kMaxRetryMs. During an announced restart the fixed delay applies and
// the back-off does not grow.
void TovrinConnection::wait() {
  const std::uint64_t g = ++generation_;
  std::int64_t delay = kRestartRetryMs;
  if (!serverRestarting_) {
    delay = retryDelayMs_;
    retryDelayMs_ = std::min(retryDelayMs_ * 2, kMaxRetryMs);
  }
  set(LinkState::waiting);
  if (g != generation_)
    return;
  timer_.start(delay, [this, g] {
    if (g != generation_)
      return;
    attempt();
  });
}

void TovrinConnection::onText(std::uint64_t g, const QString& text) {
  if (g != generation_)
    return;
  const QByteArray utf8 = text.toUtf8();
  auto parsed = ServerMsg::fromText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!parsed) {
    // A server that sends nothing but junk gets a few lines and then a count, not a line a frame.
    if (repeats_.admit(QStringLiteral("unparsable"), [](qint64 held) {
          qCWarning(lcNetWs).noquote() << QStringLiteral("dropped %1 more frames that do not parse").arg(held);
        })) {
      qCWarning(lcNetWs).noquote() << "dropped a frame that does not parse (t=" + outsideText(tagOf(parsed.error())) +
                                          ")";
    }
    return;
  }
  // Shared because deliver() only queues the frame: the queued call keeps it alive after this
  // method has returned.
  auto frame = std::make_shared<const ServerMsg>(std::move(parsed).value());
  if (frame->is<ServerUnknown>()) {
    qCDebug(lcNetWs).noquote() << "dropped a frame with an unknown tag (t=" + frame->tag() + ")";
    return;
  }
  if (frame->is<ServerRestarting>()) {
    // Repeats within the window only extend it.
    if (!serverRestarting_)
      qCInfo(lcNetWs, "server restarting: dialing every 1 s");
    // The two flags end at different times. serverRestarting_ drops when the window runs out, but
    // restartAnnounced_ stays until the next "ready", so onReady() still recognises a restart that
    // took longer than the window.
    restartAnnounced_ = true;
    serverRestarting_ = true;
    // Not tied to generation_, because the window has to outlast the redials made during it. If it
    // runs out before a "ready", the back-off starts again from its first step.
    restartWindow_.start(kRestartWindowMs, [this] {
      if (serverRestarting_) {
        serverRestarting_ = false;
        retryDelayMs_ = kFirstRetryMs;
        emit changed();
      }
    });
    emit changed();
    return;
  }
  if (const auto* ended = frame->as<ServerSessionEnded>()) {
    qCInfo(lcNetWs).noquote() << "session ended by the server: " + outsideText(ended->reason);
    // Stored before the state changes, so a listener of changed() can already read the reason. The
    // frame itself is not passed on through message().
    endReason_ = ended->reason;
    ++generation_;
    teardown();
    set(LinkState::loggedOut);
    return;
  }
  if (const auto* ready = frame->as<ServerReady>()) {
    onReady(frame, *ready);
    return;
  }
  deliver(frame);
}

void TovrinConnection::onReady(const ServerFrame& frame, const ServerReady& ready) {
  timer_.cancel();
  retryDelayMs_ = kFirstRetryMs;
  const bool wasReady = hadReady_;
  hadReady_ = true;
  // The first "ready" never counts as a restart. Later an announcement is enough, or a start time
  // that differs from the last one: 1000 then 2000 is a restart, 1000 twice is only a reconnect.
  // The stored time may be overwritten only after this comparison.
  restarted_ =
      wasReady && (restartAnnounced_ || (ready.serverStarted.has_value() && ready.serverStarted != serverStarted_));
  serverStarted_ = ready.serverStarted;
  restartAnnounced_ = false;
  restartWindow_.cancel();
  serverRestarting_ = false;
  if (restarted_) {
    const QString started = serverStarted_
                                ? QDateTime::fromMSecsSinceEpoch(*serverStarted_, Qt::UTC).toString(Qt::ISODateWithMs)
                                : QStringLiteral("?");
    qCInfo(lcNetWs).noquote() << "server restarted (started " + started + ")";
  }
  const std::uint64_t g = generation_;
  if (state_ != LinkState::ready)
    set(LinkState::ready);
  if (g != generation_)
    return;  // a listener ended the link inside its notification
  deliver(frame);
  // Queued after the frame, so listeners get the "ready" message before readyAgain().
  if (wasReady && !streamsClosed_) {
    QMetaObject::invokeMethod(
        this, [this] { emit readyAgain(); }, Qt::QueuedConnection);
  }
}

void TovrinConnection::deliver(const ServerFrame& frame) {
  if (streamsClosed_)
    return;
  // Queued so that listeners run from the event loop and not inside the socket's signal; frames
  // keep their order. Having `this` as context drops calls still pending when the connection is
  // destroyed.
  QMetaObject::invokeMethod(
      this, [this, frame] { emit message(frame); }, Qt::QueuedConnection);
}

// True means that the socket took the text, not that the server received it. A frame refused
// because the link is not ready is not kept for later.
bool TovrinConnection::send(const ClientMsg& frame) {
  if (state_ != LinkState::ready || !socket_) {
    qCInfo(lcNetWs).noquote() << "send dropped: link is " + linkStateName(state_);
    return false;
  }
  auto text = frame.toText();
  if (!text)
    return sendFailed(errorTypeName(text.error()));
  if (!socket_->send(QString::fromStdString(text.value())))
    return sendFailed(QStringLiteral("SocketError"));
  return true;
}

bool TovrinConnection::sendFailed(const QString& typeName) {
  qCWarning(lcNetWs).noquote() << "send failed: " + typeName;
  return false;
}

void TovrinConnection::reconnectNow(const QString& reason) {
  // A dial in progress is left to finish. A ready link is not exempt: it is torn down and dialled
  // afresh, with the back-off reset.
  if (!started_ || state_ == LinkState::closed || state_ == LinkState::loggedOut || state_ == LinkState::connecting) {
    return;
  }
  qCInfo(lcNetWs).noquote() << "reconnecting now: " + reason;
  teardown();
  retryDelayMs_ = kFirstRetryMs;
  attempt();
}

void TovrinConnection::close() {
  if (state_ == LinkState::closed)
    return;
  // When close() is called by a listener of changed(), the new number is what stops the attempt(),
  // wait() or onReady() that was notifying it.
  ++generation_;
  restartWindow_.cancel();
  teardown();
  set(LinkState::closed);
  if (!streamsClosed_) {
    streamsClosed_ = true;
    // Queued behind every frame already on its way, so listeners see those first.
    QMetaObject::invokeMethod(
        this, [this] { emit streamsClosed(); }, Qt::QueuedConnection);
  }
}

}  // namespace tovrin::app
