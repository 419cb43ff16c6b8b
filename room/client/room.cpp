#include "room/client/room.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QWebSocket>

#include <qcoro/qcorotimer.h>

#include "room/client/monotonic.h"
#include "room/client/relay_link.h"
#include "room/codec/media_engine.h"
#include "room/livekit/livekit_link.h"
#include "room/token.h"

namespace tovrin::room {
namespace {

Q_LOGGING_CATEGORY(lcRoom, "room")

constexpr int kPingMs = 1000;

// A server that turns the join down at the handshake answers an HTTP status, which the socket
// reports only inside its own diagnostic text.
QString joinErrorText(const QString& socketError) {
  static const QRegularExpression status(QStringLiteral("http status code: (\\d{3})"),
                                         QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = status.match(socketError);
  if (!m.hasMatch()) {
    return socketError;
  }
  const QString code = m.captured(1);
  if (code == "401") {
    return QStringLiteral("refused: the server did not accept the access token (HTTP 401)");
  }
  if (code == "403") {
    return QStringLiteral("refused: the access token does not allow this room (HTTP 403)");
  }
  return QStringLiteral("refused: the server answered HTTP ") + code;
}

}  // namespace

void Room::prepareMedia() {
  webrtc::PeerConnection::warmUp();
}

Room::Room(QObject* parent) : QObject(parent), decoders_(media_engine_video_decoders()) {
  qRegisterMetaType<ReceivedEncodedFrame>();
  qRegisterMetaType<ReceivedVideoFrame>();
  qRegisterMetaType<PcmFrame>();
  pinger_.setInterval(kPingMs);
  QObject::connect(&pinger_, &QTimer::timeout, this, [this] { sendControl(control::Ping{monotonic_us()}); });
}

Room::~Room() {
  for (auto& t : localBySid_)
    stopLocal(*t);
  for (auto& t : pendingLocal_)
    stopLocal(*t);
  releaseConnection();
  // Whoever still waits for a publish, an unpublish or a data receipt gets its answer, so no waiting
  // task is left suspended for ever.
  failPending(QStringLiteral("the room is gone"));
}

void Room::stopLocal(LocalTrack& track) {
  if (track.video)
    track.video->sink().detach();
  if (track.audio)
    track.audio->sink().detach();
  if (auto stop = std::exchange(track.onStop, {}))
    stop();
}

void Room::releaseConnection() {
  socket_.clear();
  if (auto connection = std::move(connection_)) {
    connection->close();
    connection->dispose();
  }
}

QString Room::nextCid() {
  return QStringLiteral("c%1").arg(cid_++);
}

QCoro::Task<QString> Room::connect(QString url, QString token, RoomOptions options) {
  if (state_ != ConnectionState::Disconnected) {
    co_return QStringLiteral("already connected");
  }
  url_ = QUrl(url);
  if (!url_.isValid() || (url_.scheme() != QLatin1String("ws") && url_.scheme() != QLatin1String("wss"))) {
    co_return QStringLiteral("not a room address: ") + redact_token(url, token);
  }
  if (url_.path().isEmpty() || url_.path() == QLatin1String("/")) {
    url_.setPath(QStringLiteral("/rtc"));
  }
  token_ = token;
  options_ = options;
  leaving_ = false;
  link_.reset();
  state_ = ConnectionState::Connecting;
  webrtc::PeerConnection::warmUpTransport();
  const QString error = co_await open();
  if (!error.isEmpty()) {
    state_ = ConnectionState::Disconnected;
    co_return error;
  }
  state_ = ConnectionState::Connected;
  pinger_.start();
  co_return QString();
}

QCoro::Task<QString> Room::open(bool resume) {
  const quint64 generation = ++generation_;
  releaseConnection();
  connection_ = options_.connectionFactory ? options_.connectionFactory() : std::make_unique<RoomConnection>();
  QWebSocket* socket = connection_->socket();
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxMediaPayload + MediaHeader::kSize));
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxMediaPayload + MediaHeader::kSize));
  socket_ = socket;
  Reply<QString> join(this);
  pendingJoin_ = join;
  resumed_ = false;
  if (link_) {
    link_->attach(socket);
  }
  QObject::connect(socket, &QWebSocket::textMessageReceived, this, &Room::onSocketText);
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, &Room::onSocketBinary);
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
    if (socket == socket_) {
      onSocketGone();
    }
  });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, socket](QAbstractSocket::SocketError) {
                     if (socket == socket_ && pendingJoin_) {
                       pendingJoin_->set(redact_token(joinErrorText(socket->errorString()), token_));
                     }
                   });
  QTimer::singleShot(options_.connectTimeoutMs, this, [this, generation] {
    if (generation == generation_ && pendingJoin_) {
      pendingJoin_->set(QStringLiteral("connecting to the room timed out"));
    }
  });
  QUrl target = url_;
  QUrlQuery query(target);
  query.removeAllQueryItems(QStringLiteral("access_token"));
  query.addQueryItem(QStringLiteral("access_token"), token_);
  // The first join carries what either kind of server needs (the relay ignores LiveKit's items);
  // its answer tells which one is there.
  auto items = link_ ? link_->reconnectQuery(resume) : livekit::SignalClient::joinQuery(options_.autoSubscribe);
  if (items.isEmpty()) {
    items.append(
        {QStringLiteral("auto_subscribe"), options_.autoSubscribe ? QStringLiteral("1") : QStringLiteral("0")});
  }
  for (const auto& [key, value] : items) {
    query.removeAllQueryItems(key);
    query.addQueryItem(key, value);
  }
  target.setQuery(query);
  socket->open(target);
  QString error = co_await join;
  if (generation != generation_) {
    co_return QStringLiteral("the connection was replaced");
  }
  pendingJoin_.reset();
  if (!error.isEmpty()) {
    releaseConnection();
  }
  co_return error;
}

void Room::disconnect() {
  if (state_ == ConnectionState::Disconnected) {
    return;
  }
  leaving_ = true;
  sendControl(control::Leave{});
  if (socket_) {
    socket_->flush();
    socket_->disconnect(this);
    socket_->close();
  }
  releaseConnection();
  ++generation_;
  if (pendingJoin_) {
    pendingJoin_->set(QStringLiteral("left the room"));
  }
  endWith(DisconnectReason::ClientInitiated);
}

void Room::endWith(DisconnectReason reason) {
  pinger_.stop();
  failPending(QStringLiteral("disconnected from the room"));
  for (auto& t : localBySid_)
    stopLocal(*t);
  for (auto& t : pendingLocal_)
    stopLocal(*t);
  localBySid_.clear();
  pendingLocal_.clear();
  for (const QString& identity : remotes_.keys()) {
    removeParticipant(identity);
  }
  const bool wasUp = state_ != ConnectionState::Disconnected;
  state_ = ConnectionState::Disconnected;
  if (wasUp) {
    QMetaObject::invokeMethod(
        this, [this, reason] { emit disconnected(reason); }, Qt::QueuedConnection);
  }
}

void Room::failPending(const QString& why) {
  for (auto& r : pendingPublish_)
    r.set(PublishResult{QString(), why});
  for (auto& r : pendingAcks_)
    r.set(why);
  for (auto& r : pendingUnpublish_)
    r.set(why);
  pendingPublish_.clear();
  pendingAcks_.clear();
  pendingUnpublish_.clear();
}

void Room::onSocketGone() {
  if (pendingJoin_) {
    pendingJoin_->set(socket_ && !socket_->closeReason().isEmpty()
                          ? QStringLiteral("refused: ") + redact_token(socket_->closeReason(), token_)
                          : QStringLiteral("the room server closed the connection"));
    return;
  }
  if (leaving_ || state_ != ConnectionState::Connected) {
    return;
  }
  // Unexpected loss: come back on our own with the same token.
  state_ = ConnectionState::Reconnecting;
  pinger_.stop();
  failPending(QStringLiteral("the connection dropped"));
  emit reconnecting();
  reconnectLoop();
}

QCoro::Task<> Room::reconnectLoop() {
  QPointer<Room> self(this);
  for (int attempt = 0; attempt < options_.reconnectAttempts; ++attempt) {
    QTimer wait;
    wait.setSingleShot(true);
    wait.start(options_.reconnectDelayMs);
    co_await wait;
    if (!self || state_ != ConnectionState::Reconnecting) {
      co_return;
    }
    // A LiveKit session is first resumed where the server allows it; a failed resume joins afresh.
    const bool resume = attempt == 0 && link_ && link_->canResume();
    const QString error = co_await open(resume);
    if (!self || state_ != ConnectionState::Reconnecting) {
      co_return;
    }
    if (error.isEmpty() && resumed_) {
      // The server kept our participant, its tracks and subscriptions.
      state_ = ConnectionState::Connected;
      pinger_.start();
      emit reconnected();
      co_return;
    }
    if (!error.isEmpty()) {
      qCInfo(lcRoom).noquote() << (resume ? "resuming" : "rejoining") << "the room failed:" << error;
    }
    if (error.isEmpty()) {
      state_ = ConnectionState::Connected;
      pinger_.start();
      // Our tracks got new ids from the server: publish them again.
      auto tracks = localBySid_.values();
      localBySid_.clear();
      for (const auto& t : tracks) {
        if (t->video)
          t->video->sink().detach();
        if (t->audio)
          t->audio->sink().detach();
        publish(t);
      }
      emit reconnected();
      co_return;
    }
  }
  if (self) {
    endWith(DisconnectReason::JoinFailure);
  }
}

void Room::sendControl(const control::ClientMessage& message) {
  if (link_ && socket_) {
    link_->send(message);
  }
}

bool Room::isDataOpen() const {
  return state_ == ConnectionState::Connected && link_ && link_->dataOpen();
}

qint64 Room::dataBuffered() const {
  return link_ ? link_->dataBuffered() : 0;
}

void Room::makeLink(RoomLink::Kind kind) {
  RoomLink::Events events;
  events.message = [this](const control::ServerMessage& m) { onServerMessage(m); };
  events.media = [this](const QByteArray& frame) { onMedia(frame); };
  events.tokenRefreshed = [this](const QString& token) { token_ = token; };
  events.resumed = [this] {
    if (pendingJoin_) {
      resumed_ = true;
      pendingJoin_->set(QString());
    }
  };
  events.dataOpen = [this] {
    QMetaObject::invokeMethod(
        this, [this] { emit dataOpen(); }, Qt::QueuedConnection);
  };
  if (kind == RoomLink::Kind::LiveKit) {
    link_ = std::make_unique<livekit::LiveKitLink>(std::move(events), options_.autoSubscribe);
  } else {
    link_ = std::make_unique<RelayLink>(std::move(events));
  }
  link_->attach(socket_);
  qCInfo(lcRoom).noquote() << "the room server at" << url_.host() + ':' + QString::number(url_.port()) << "speaks"
                           << link_kind_name(kind);
}

void Room::onSocketText(const QString& text) {
  if (!link_) {
    makeLink(RoomLink::Kind::Relay);
  }
  link_->onText(text);
}

void Room::onSocketBinary(const QByteArray& frame) {
  if (!link_) {
    if (!livekit::LiveKitLink::answersLiveKit(frame)) {
      return;
    }
    makeLink(RoomLink::Kind::LiveKit);
  }
  link_->onBinary(frame);
}

void Room::onMedia(const QByteArray& frame) {
  bytesReceived_ += static_cast<quint64>(frame.size());
  auto header = decode_media_header(frame);
  if (!header) {
    return;
  }
  if (RemoteTrackPublication* pub = remoteById_.value(header->track)) {
    pub->receive(*header, frame);
  }
}

}  // namespace tovrin::room
