/*
 * Runs one client's stay in a room: it dials the server, learns from the first answer which
 * protocol that server speaks, and keeps the picture of the other participants and their tracks.
 * Text and binary messages go from the socket to the link, which turns them into control messages
 * for the onMessage overloads and media frames for onMedia. What we publish is handed on to the
 * local participant, which reaches the wire through two callbacks given in the constructor.
 * connect() and reconnectLoop() both dial through open(), which waits on a pending join that the
 * join, a refusal, a socket error or a timeout answers. The connection state and a generation
 * counter decide which late events still count, so they have to change before anything that could
 * react to them.
 */
#include "room/client/room.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <QWebSocket>

#include <variant>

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
  // Works on the socket's English wording: a text holding "http status code: 403" becomes the
  // refusal for 403, and one without such a code, such as a network error, goes back to the caller
  // unchanged.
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
  // The link is handed out only while Connected. During a reconnect link_ still exists, but the
  // local participant gets null and so cannot write media to a connection that has not joined yet.
  local_ = std::make_unique<LocalParticipant>(
      this, LocalParticipant::Wire{
                [this](const control::ClientMessage& m) { sendControl(m); },
                [this]() -> RoomLink* { return state_ == ConnectionState::Connected ? link_.get() : nullptr; }});
  // Qt has to know these types at run time to copy them through queued connections, which a slot
  // on another thread needs.
  qRegisterMetaType<ReceivedEncodedFrame>();
  qRegisterMetaType<ReceivedVideoFrame>();
  qRegisterMetaType<PcmFrame>();
  pinger_.setInterval(kPingMs);
  QObject::connect(&pinger_, &QTimer::timeout, this, [this] {
    // The ping carries our own clock reading in microseconds; the pong brings it back, so no state
    // is kept here to measure the round trip.
    sendControl(control::Ping{monotonic_us()});
    local_->followReceiverLoss();
  });
}

Room::~Room() {
  // Tracks stop while the connection is still there, and only then is it closed. The local
  // participant is a member and so outlives this body, which lets failPending still run as the
  // last step.
  local_->stopAll();
  releaseConnection();
  // Whoever still waits for a publish, an unpublish or a data receipt gets its answer, so no waiting
  // task is left suspended for ever.
  local_->failPending(QStringLiteral("the room is gone"));
}

// Safe to call repeatedly, and order matters. Clearing socket_ first makes a disconnected signal
// raised by close() fail the socket comparison in open()'s handler, so our own closing is not
// taken for a lost connection. Moving connection_ into a local means a nested call finds nothing
// left to close.
void Room::releaseConnection() {
  socket_.clear();
  if (auto connection = std::move(connection_)) {
    connection->close();
    connection->dispose();
  }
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
  // A new connect may reach another kind of server, so the protocol is learnt again; a reconnect
  // keeps the link.
  link_.reset();
  // Set before the first suspension, so a second connect() during the dialling is turned away by
  // the check at the top.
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
  // Numbers this dialling attempt. The timeout below and the code after the wait compare it with
  // generation_ to notice that a newer open() or a disconnect() has overtaken them.
  const quint64 generation = ++generation_;
  releaseConnection();
  connection_ = options_.connectionFactory ? options_.connectionFactory() : std::make_unique<RoomConnection>();
  QWebSocket* socket = connection_->socket();
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxMediaPayload + MediaHeader::kSize));
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxMediaPayload + MediaHeader::kSize));
  socket_ = socket;
  // Copies of a Reply share one state, so an answer set through pendingJoin_ wakes the wait on
  // join below. Only the first answer counts; a timeout or socket error that comes after it
  // changes nothing.
  Reply<QString> join(this);
  pendingJoin_ = join;
  resumed_ = false;
  // Only a reconnect has a link here. On the first join makeLink attaches the socket once the
  // server's first answer has shown its kind.
  if (link_) {
    link_->attach(socket);
  }
  QObject::connect(socket, &QWebSocket::textMessageReceived, this, &Room::onSocketText);
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, &Room::onSocketBinary);
  // A signal from a replaced socket may still arrive; comparing it with the current one keeps it
  // from ending the new connection.
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
    if (socket == socket_) {
      onSocketGone();
    }
  });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, socket](QAbstractSocket::SocketError) {
                     // The address dialled holds the token in its query, so the error text is
                     // redacted before it can reach a caller or the log.
                     if (socket == socket_ && pendingJoin_) {
                       pendingJoin_->set(redact_token(joinErrorText(socket->errorString()), token_));
                     }
                   });
  // The timer is not cancelled when the join succeeds. It then finds pendingJoin_ empty, or a
  // newer generation, and does nothing.
  QTimer::singleShot(options_.connectTimeoutMs, this, [this, generation] {
    if (generation == generation_ && pendingJoin_) {
      pendingJoin_->set(QStringLiteral("connecting to the room timed out"));
    }
  });
  // The token goes into a copy of the address. url_ stays as the caller gave it, and each dial
  // picks up the latest token_, which the link may have refreshed since. Removing the key first
  // avoids sending it twice.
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
  // Someone else has moved on while we waited, so connection_ and pendingJoin_ may belong to a
  // newer attempt and must not be touched here.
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
  // Marks the loss of the socket as wanted. The leave message is written and flushed first, then
  // our handlers are cut off, so closing does not lead into onSocketGone.
  leaving_ = true;
  sendControl(control::Leave{});
  if (socket_) {
    socket_->flush();
    socket_->disconnect(this);
    socket_->close();
  }
  releaseConnection();
  // Makes a waiting open() return without touching the members, and its timeout without effect.
  // The answer set below only wakes it: it then reports the replaced connection instead of this
  // text.
  ++generation_;
  if (pendingJoin_) {
    pendingJoin_->set(QStringLiteral("left the room"));
  }
  endWith(DisconnectReason::ClientInitiated);
}

void Room::endWith(DisconnectReason reason) {
  pinger_.stop();
  local_->failPending(QStringLiteral("disconnected from the room"));
  local_->stopAll();
  // keys() returns a copy, which is needed because removeParticipant takes entries out of remotes_
  // during the loop.
  for (const QString& identity : remotes_.keys()) {
    removeParticipant(identity);
  }
  const bool wasUp = state_ != ConnectionState::Disconnected;
  state_ = ConnectionState::Disconnected;
  // Ending a room that is already down sends no second signal. The signal is queued, so slots run
  // after the caller has finished, and it is dropped if the room is destroyed before then.
  if (wasUp) {
    QMetaObject::invokeMethod(
        this, [this, reason] { emit disconnected(reason); }, Qt::QueuedConnection);
  }
}

void Room::onSocketGone() {
  // While a join is pending, the loss is that attempt's failure: connect() or reconnectLoop() gets
  // the text and decides what follows, so no second reconnect loop starts here.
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
  local_->failPending(QStringLiteral("the connection dropped"));
  emit reconnecting();
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
  // handle. The state is already Reconnecting, which the loop checks after every wait.
  reconnectLoop();
}

// Pauses, dials, and repeats until joined or out of attempts. With the defaults, 10 attempts of
// 0.5 s pause and at most 20 s of connecting give up after about 205 s. The room can be destroyed
// or left during either wait, so self and the state are checked after both before any member is
// used.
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
    // Also reached when a resume was asked for but the server answered with a fresh join, since
    // only the link's resumed event sets resumed_.
    if (error.isEmpty()) {
      state_ = ConnectionState::Connected;
      pinger_.start();
      // Our tracks got new ids from the server: publish them again.
      local_->republish();
      emit reconnected();
      co_return;
    }
  }
  if (self) {
    endWith(DisconnectReason::JoinFailure);
  }
}

void Room::sendControl(const control::ClientMessage& message) {
  // Checks the link and socket but not the state, because the join handler sends subscriptions
  // while the state is still Reconnecting. Without a connection the message is dropped silently.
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

QCoro::Task<PublishResult> Room::publishVideo(std::shared_ptr<EncodedVideoSource> source, TrackPublishOptions options,
                                              std::function<void()> onStop) {
  auto t = std::make_shared<LocalParticipant::Track>();
  t->onStop = std::move(onStop);
  t->options = std::move(options);
  t->info.kind = TrackKind::Video;
  t->info.width = source ? source->width() : 0;
  t->info.height = source ? source->height() : 0;
  t->video = std::move(source);
  if (state_ != ConnectionState::Connected || !socket_) {
    co_return PublishResult{QString(), QStringLiteral("not connected to the room")};
  }
  auto pending = local_->publish(t);  // started here, so no argument outlives the suspension
  co_return co_await std::move(pending);
}

QCoro::Task<PublishResult> Room::publishAudio(std::shared_ptr<AudioSource> source, TrackPublishOptions options,
                                              std::function<void()> onStop) {
  auto t = std::make_shared<LocalParticipant::Track>();
  t->onStop = std::move(onStop);
  t->options = std::move(options);
  // Audio is sent as Opus whatever codec the caller's options name.
  t->options.codec = MediaCodec::Opus;
  t->info.kind = TrackKind::Audio;
  t->audio = std::move(source);
  if (state_ != ConnectionState::Connected || !socket_) {
    co_return PublishResult{QString(), QStringLiteral("not connected to the room")};
  }
  auto pending = local_->publish(t);  // started here, so no argument outlives the suspension
  co_return co_await std::move(pending);
}

QCoro::Task<QString> Room::unpublishTrack(QString sid) {
  // Unlike publishing, this is not refused while offline; the local participant is told whether
  // there is a connection and settles the rest.
  auto pending = local_->unpublish(sid, state_ == ConnectionState::Connected);
  co_return co_await std::move(pending);
}

void Room::setTrackMuted(const QString& sid, bool muted) {
  local_->setMuted(sid, muted);
}

QCoro::Task<QString> Room::publishData(QByteArray payload, QString topic, bool reliable, QStringList destinations) {
  if (state_ != ConnectionState::Connected || !socket_) {
    co_return QStringLiteral("not connected to the room");
  }
  auto pending = local_->publishData(payload, topic, reliable, destinations);
  co_return co_await std::move(pending);
}

QList<RtcStats> Room::stats(const QString& trackSid) const {
  QList<RemoteTrackPublication*> remote;
  // Searched one by one because the map is keyed by the numeric id that media headers carry, not
  // by the sid.
  for (auto* pub : remoteById_) {
    if (pub->info_.sid == trackSid) {
      remote << pub;
    }
  }
  RoomStats::Connection connection;
  connection.connected = state_ == ConnectionState::Connected;
  connection.rttS = rttS_;
  connection.targetBps = local_->targetBitrate();
  connection.bytesSent = local_->bytesSent();
  if (socket_) {
    connection.socket = true;
    connection.localAddress = socket_->localAddress();
    connection.localPort = socket_->localPort();
  }
  return stats_.report(trackSid, local_->track(trackSid), remote, link_.get(), connection);
}

void Room::makeLink(RoomLink::Kind kind) {
  RoomLink::Events events;
  events.message = [this](const control::ServerMessage& m) { onServerMessage(m); };
  events.media = [this](const QByteArray& frame) { onMedia(frame); };
  events.tokenRefreshed = [this](const QString& token) { token_ = token; };
  events.resumed = [this] {
    // Counts only as the answer to a running open(). resumed_ is set along with the answer, so
    // reconnectLoop sees it when it wakes and skips publishing the tracks again.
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
  // The first message decides the protocol: text means the relay, a binary message that passes
  // LiveKit's check means LiveKit. The choice then holds across reconnects until the next
  // connect().
  if (!link_) {
    makeLink(RoomLink::Kind::Relay);
  }
  link_->onText(text);
}

void Room::onSocketBinary(const QByteArray& frame) {
  if (!link_) {
    // An unrecognised binary message is dropped and leaves the choice open for the next one.
    if (!livekit::LiveKitLink::answersLiveKit(frame)) {
      return;
    }
    makeLink(RoomLink::Kind::LiveKit);
  }
  link_->onBinary(frame);
}

void Room::onMedia(const QByteArray& frame) {
  // Counted before decoding, so frames that are malformed or belong to no known track still show
  // in the received traffic.
  stats_.countReceived(frame.size());
  auto header = decode_media_header(frame);
  if (!header) {
    return;
  }
  if (RemoteTrackPublication* pub = remoteById_.value(header->track)) {
    pub->receive(*header, frame);
  }
}

// What the room server tells the client: who is there, their tracks, speakers, data, receipts.

void Room::onServerMessage(const control::ServerMessage& message) {
  // Picks the overload by the message's type at compile time, so a new alternative in
  // ServerMessage needs an onMessage that accepts it.
  std::visit([this](const auto& m) { onMessage(m); }, message);
}

void Room::onMessage(const control::Join& m) {
  roomName_ = m.room;
  if (m.participant) {
    // Has to be known before syncParticipants runs, which uses it to leave ourselves out of the
    // remote list.
    identity_ = m.participant->identity;
    sid_ = m.participant->sid;
  }
  if (state_ == ConnectionState::Reconnecting) {
    // Whoever left while we were away is gone; whoever stayed keeps their tracks, and the
    // server needs our subscriptions again.
    QSet<QString> present;
    for (const auto& p : m.participants) {
      present.insert(p.identity);
    }
    for (const QString& identity : remotes_.keys()) {
      if (!present.contains(identity)) {
        removeParticipant(identity);
      }
    }
    // subscribed_ stays as it was, so the server's confirmation of a track we already had does not
    // announce it as subscribed a second time. Media state is reset because the new session's
    // frames do not continue the old ones.
    for (auto* pub : remoteById_) {
      if (pub->subscribed_ || pub->wantSubscribed_) {
        pub->resetMedia();
        sendControl(control::Subscribe{pub->info_.sid, true, pub->layer_});
      }
    }
  }
  // Done before the join is answered. The waiter resumes later from the event loop, so connect()
  // returns with the participants already filled in.
  syncParticipants(m.participants, true);
  if (pendingJoin_) {
    pendingJoin_->set(QString());
  }
}

void Room::onMessage(const control::Refused& m) {
  if (pendingJoin_) {
    pendingJoin_->set(QStringLiteral("refused: ") + redact_token(m.message, token_));
  }
}

void Room::onMessage(const control::Pong& m) {
  // Both readings come from our own clock, so the server's clock does not matter: sent at
  // 5,000,000 and back at 5,042,000 microseconds gives 0.042 s.
  rttS_ = static_cast<double>(monotonic_us() - m.ts) / 1e6;
}

void Room::onMessage(const control::ParticipantJoined& m) {
  syncParticipants({m.participant}, true);
}

void Room::onMessage(const control::ParticipantLeft& m) {
  removeParticipant(m.identity);
}

void Room::onMessage(const control::TrackPublished& m) {
  if (RemoteParticipant* owner = remotes_.value(m.track.participant)) {
    addTrack(owner, m.track, true);
  }
}

void Room::onMessage(const control::TrackUnpublished& m) {
  RemoteParticipant* owner = remotes_.value(m.participant);
  // Taken out of both maps before the signals, so slots no longer find the track in the room,
  // while deleteLater keeps the pointer valid for them.
  RemoteTrackPublication* pub = owner ? owner->tracks_.take(m.track) : nullptr;
  if (pub) {
    remoteById_.remove(pub->info_.id);
    if (pub->subscribed_) {
      pub->subscribed_ = false;
      emit trackUnsubscribed(pub, owner);
    }
    emit trackUnpublished(pub, owner);
    pub->deleteLater();
  }
}

void Room::onMessage(const control::TrackMuted& m) {
  RemoteParticipant* owner = remotes_.value(m.participant);
  if (RemoteTrackPublication* pub = owner ? owner->track(m.track) : nullptr) {
    pub->info_.muted = m.muted;
    emit trackMuted(pub, pub->info_.muted);
  }
}

void Room::onMessage(const control::Subscription& m) {
  for (auto* pub : remoteById_) {
    if (pub->info_.sid == m.track && !m.error.isEmpty()) {
      // The wish falls back to what is really in force, so a rejoin does not ask again for a
      // subscription the server refused.
      pub->wantSubscribed_ = pub->subscribed_;
      emit subscriptionFailed(pub, m.error);
      return;
    }
    // A repeated confirmation changes nothing and sends no signal. On a real change the media
    // state is cleared first, so slots start with a fresh track.
    if (pub->info_.sid == m.track && m.on != pub->subscribed_) {
      pub->subscribed_ = m.on;
      pub->resetMedia();
      RemoteParticipant* owner = remotes_.value(pub->info_.participant);
      if (m.on) {
        emit trackSubscribed(pub, owner);
      } else {
        emit trackUnsubscribed(pub, owner);
      }
    }
  }
}

void Room::onMessage(const control::Speakers& m) {
  QStringList list;
  for (const auto& s : m.speakers) {
    list << s.identity;
  }
  // Order counts too: a change from "a, b" to "b, a" is announced.
  if (list != speakers_) {
    speakers_ = list;
    emit activeSpeakersChanged(list);
  }
}

void Room::onMessage(const control::ReceivedData& m) {
  emit dataReceived(m.payload, m.topic, m.from);
}

void Room::onMessage(const control::DataAck& m) {
  local_->onDataAck(m);
}

void Room::onMessage(const control::Published& m) {
  local_->onPublished(m);
}

void Room::onMessage(const control::PublishFailed& m) {
  local_->onPublishFailed(m);
}

void Room::onMessage(const control::Unpublished& m) {
  local_->onUnpublished(m);
}

void Room::onMessage(const control::KeyframeRequest& m) {
  local_->onKeyframeRequest(m);
}

void Room::onMessage(const control::TargetBitrate& m) {
  local_->onTargetBitrate(m);
}

void Room::onMessage(const control::Leave& m) {
  const int reason = m.reason.value_or(0);
  // Set before the connection goes, so its loss is not answered with a reconnect. Reasons 1 to 7
  // map straight to the enum; a missing one counts as 0 and, like 8, becomes Unknown.
  leaving_ = true;
  releaseConnection();
  endWith(reason >= 1 && reason <= 7 ? static_cast<DisconnectReason>(reason) : DisconnectReason::Unknown);
}

// Adds what is not known yet and can be given the same list twice. Someone absent from the list is
// not removed here; the join handler does that after a reconnect.
void Room::syncParticipants(const QList<ParticipantInfo>& list, bool announce) {
  for (const auto& p : list) {
    if (p.identity.isEmpty() || p.identity == identity_) {
      continue;
    }
    RemoteParticipant* rp = remotes_.value(p.identity);
    if (rp && rp->sid_ != p.sid) {
      removeParticipant(p.identity);  // the same person came back as a new participant
      rp = nullptr;
    }
    if (!rp) {
      rp = new RemoteParticipant(p.sid, p.identity, p.name, p.metadata, this);
      remotes_.insert(p.identity, rp);
      if (announce) {
        emit participantConnected(rp);
      }
    }
    for (const auto& t : p.tracks) {
      if (!rp->tracks_.contains(t.sid)) {
        addTrack(rp, t, announce);
      }
    }
  }
}

void Room::addTrack(RemoteParticipant* owner, const TrackInfo& info, bool announce) {
  if (info.sid.isEmpty() || owner->tracks_.contains(info.sid)) {
    return;
  }
  auto* pub = new RemoteTrackPublication(this, info, owner);
  // Both maps must hold the same publications: this one finds them by sid for control messages,
  // remoteById_ by number for media. They are entered before the signal and the subscription, so
  // what follows from either finds the track.
  owner->tracks_.insert(info.sid, pub);
  remoteById_.insert(info.id, pub);
  if (announce) {
    emit trackPublished(pub, owner);
  }
  if (options_.autoSubscribe) {
    pub->setSubscribed(true);
  }
}

// Tears down from the inside out: each track is unsubscribed, then unpublished, and the
// participant is announced as gone last. The publications are children of the participant, so its
// deleteLater frees them too, and slots can still use both pointers until the event loop gets
// there.
void Room::removeParticipant(const QString& identity) {
  RemoteParticipant* rp = remotes_.take(identity);
  if (!rp) {
    return;
  }
  for (auto* pub : rp->tracks_) {
    remoteById_.remove(pub->info_.id);
    if (pub->subscribed_) {
      pub->subscribed_ = false;
      emit trackUnsubscribed(pub, rp);
    }
    emit trackUnpublished(pub, rp);
  }
  emit participantDisconnected(rp);
  rp->deleteLater();
}

}  // namespace tovrin::room
