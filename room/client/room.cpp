#include "room/client/room.h"

#include <opus.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QUrlQuery>
#include <QWebSocket>

#include <qcoro/qcorotimer.h>

#include <cmath>
#include <variant>

#include "room/token.h"

namespace tovrin::room {
namespace {

constexpr int kPingMs = 1000;

qint64 monotonic_us() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.nsecsElapsed() / 1000;
}

}  // namespace

// ---- RemoteTrackPublication ----

RemoteTrackPublication::RemoteTrackPublication(Room* room, TrackInfo info, QObject* parent)
    : QObject(parent), room_(room), info_(std::move(info)) {}

RemoteTrackPublication::~RemoteTrackPublication() {
  resetMedia();
}

void RemoteTrackPublication::resetMedia() {
  if (decoder_) {
    opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
  }
  lastSequence_.reset();
  inGap_ = false;
}

void RemoteTrackPublication::setSubscribed(bool on) {
  wantSubscribed_ = on;
  room_->sendControl(control::Subscribe{info_.sid, on});
}

void RemoteTrackPublication::requestKeyframe() {
  if (info_.kind == TrackKind::Video && subscribed_) {
    room_->sendControl(control::KeyframeRequest{info_.sid});
  }
}

void RemoteTrackPublication::receive(const MediaHeader& h, const QByteArray& frame) {
  if (!subscribed_) {
    return;
  }
  const qsizetype payloadSize = frame.size() - static_cast<qsizetype>(MediaHeader::kSize);
  const char* payload = frame.constData() + MediaHeader::kSize;
  ++packets_;
  bytes_ += static_cast<quint64>(payloadSize);
  bool gap = false;
  std::uint32_t missed = 0;
  if (lastSequence_) {
    const auto expected = static_cast<std::uint32_t>(*lastSequence_ + 1);
    const auto ahead = static_cast<std::int32_t>(h.sequence - expected);
    if (ahead < 0) {
      return;  // late or repeated: already past it
    }
    if (ahead > 0) {
      gap = true;
      missed = static_cast<std::uint32_t>(ahead);
      lost_ += static_cast<quint64>(ahead);
    }
  }
  lastSequence_ = h.sequence;

  // Interarrival jitter as receivers of real-time media compute it.
  const qint64 arrival = monotonic_us();
  const double clockRate = info_.kind == TrackKind::Video ? 90000.0 : 48000.0;
  if (lastArrivalUs_ >= 0) {
    const double transit = static_cast<double>(arrival - lastArrivalUs_) / 1e6 -
                           static_cast<double>(static_cast<std::int32_t>(h.timestamp - lastTimestamp_)) / clockRate;
    jitter_ += (std::abs(transit) - jitter_) / 16.0;
  }
  lastArrivalUs_ = arrival;
  lastTimestamp_ = h.timestamp;

  if (info_.kind == TrackKind::Video) {
    ++frames_;
    if (h.keyframe()) {
      ++keyframes_;
      inGap_ = false;
    } else if (gap && !inGap_) {
      inGap_ = true;
      requestKeyframe();  // a gap begins: the sender should start again from a keyframe
    }
    ReceivedEncodedFrame out;
    out.data = std::make_shared<const std::vector<std::uint8_t>>(
        reinterpret_cast<const std::uint8_t*>(payload), reinterpret_cast<const std::uint8_t*>(payload) + payloadSize);
    out.timestamp = h.timestamp;
    out.codec = h.codec;
    out.keyframe = h.keyframe();
    out.afterGap = inGap_ && !h.keyframe();
    out.width = info_.width;
    out.height = info_.height;
    emit encodedFrame(out);
    return;
  }

  if (h.codec != MediaCodec::Opus) {
    return;
  }
  constexpr int kRate = 48000;
  constexpr int kChannels = 2;
  if (!decoder_) {
    int err = 0;
    decoder_ = opus_decoder_create(kRate, kChannels, &err);
    if (err != OPUS_OK) {
      decoder_ = nullptr;
      return;
    }
  }
  constexpr int kMaxFrame = kRate * 120 / 1000;
  PcmFrame pcm;
  pcm.sampleRate = kRate;
  pcm.channels = kChannels;
  if (gap) {
    // Conceal what was lost in this gap (at most five frames) so playout keeps its timeline.
    const int missing = static_cast<int>(std::min<std::uint32_t>(missed, 5));
    for (int i = 0; i < missing; ++i) {
      pcm.samples.resize(kMaxFrame * kChannels);
      const int n = opus_decode(decoder_, nullptr, 0, pcm.samples.data(), lastFrameSamples_, 0);
      if (n > 0) {
        pcm.samples.resize(n * kChannels);
        pcm.samplesPerChannel = n;
        ++frames_;
        emit pcmFrame(pcm);
      }
    }
  }
  pcm.samples.resize(kMaxFrame * kChannels);
  const int n = opus_decode(decoder_, reinterpret_cast<const unsigned char*>(payload),
                            static_cast<opus_int32>(payloadSize), pcm.samples.data(), kMaxFrame, 0);
  if (n <= 0) {
    return;
  }
  pcm.samples.resize(n * kChannels);
  pcm.samplesPerChannel = n;
  lastFrameSamples_ = n;
  ++frames_;
  emit pcmFrame(pcm);
}

// ---- Room ----

Room::Room(QObject* parent) : QObject(parent) {
  qRegisterMetaType<ReceivedEncodedFrame>();
  qRegisterMetaType<PcmFrame>();
  pinger_.setInterval(kPingMs);
  QObject::connect(&pinger_, &QTimer::timeout, this, [this] { sendControl(control::Ping{monotonic_us()}); });
}

Room::~Room() {
  for (auto& t : localBySid_) {
    if (t->video)
      t->video->sink().detach();
    if (t->audio)
      t->audio->sink().detach();
  }
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    delete socket_.data();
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
  state_ = ConnectionState::Connecting;
  const QString error = co_await open();
  if (!error.isEmpty()) {
    state_ = ConnectionState::Disconnected;
    co_return error;
  }
  state_ = ConnectionState::Connected;
  pinger_.start();
  co_return QString();
}

QCoro::Task<QString> Room::open() {
  const quint64 generation = ++generation_;
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
  }
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxMediaPayload + MediaHeader::kSize));
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxMediaPayload + MediaHeader::kSize));
  socket_ = socket;
  Reply<QString> join(this);
  pendingJoin_ = join;
  QObject::connect(socket, &QWebSocket::textMessageReceived, this, &Room::onText);
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, &Room::onBinary);
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
    if (socket == socket_) {
      onSocketGone();
    }
  });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, socket](QAbstractSocket::SocketError) {
                     if (socket == socket_ && pendingJoin_) {
                       pendingJoin_->set(redact_token(socket->errorString(), token_));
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
  query.addQueryItem(QStringLiteral("auto_subscribe"),
                     options_.autoSubscribe ? QStringLiteral("1") : QStringLiteral("0"));
  target.setQuery(query);
  socket->open(target);
  QString error = co_await join;
  if (generation != generation_) {
    co_return QStringLiteral("the connection was replaced");
  }
  pendingJoin_.reset();
  if (!error.isEmpty()) {
    if (socket_) {
      socket_->disconnect(this);
      socket_->abort();
      socket_->deleteLater();
      socket_.clear();
    }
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
    socket_->deleteLater();
    socket_.clear();
  }
  ++generation_;
  if (pendingJoin_) {
    pendingJoin_->set(QStringLiteral("left the room"));
  }
  endWith(DisconnectReason::ClientInitiated);
}

void Room::endWith(DisconnectReason reason) {
  pinger_.stop();
  failPending(QStringLiteral("disconnected from the room"));
  for (auto& t : localBySid_) {
    if (t->video)
      t->video->sink().detach();
    if (t->audio)
      t->audio->sink().detach();
  }
  localBySid_.clear();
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
    const QString error = co_await open();
    if (!self || state_ != ConnectionState::Reconnecting) {
      co_return;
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
  if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
    socket_->sendTextMessage(control::write_message(message));
  }
}

void Room::onText(const QString& text) {
  auto msg = control::read_server_message(text);
  if (!msg) {
    return;
  }
  std::visit([this](const auto& m) { onMessage(m); }, *msg);
}

void Room::onMessage(const control::Join& m) {
  roomName_ = m.room;
  if (m.participant) {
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
    for (auto* pub : remoteById_) {
      if (pub->subscribed_ || pub->wantSubscribed_) {
        pub->resetMedia();
        sendControl(control::Subscribe{pub->info_.sid, true});
      }
    }
  }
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
  if (list != speakers_) {
    speakers_ = list;
    emit activeSpeakersChanged(list);
  }
}

void Room::onMessage(const control::ReceivedData& m) {
  emit dataReceived(m.payload, m.topic, m.from);
}

void Room::onMessage(const control::DataAck& m) {
  if (auto it = pendingAcks_.find(m.cid); it != pendingAcks_.end()) {
    it->set(m.ok ? QString() : QStringLiteral("the data message was refused"));
    pendingAcks_.erase(it);
  }
}

void Room::onMessage(const control::Published& m) {
  auto it = pendingPublish_.find(m.cid);
  if (it == pendingPublish_.end()) {
    return;
  }
  it->set(PublishResult{m.track.sid, QString()});
  pendingPublish_.erase(it);
  // The track itself is recorded here, from the same message publish() waits for.
  for (auto& t : pendingLocal_) {
    if (t->cid == m.cid) {
      t->info = m.track;
      localBySid_.insert(m.track.sid, t);
      attach(t);
    }
  }
  pendingLocal_.removeIf([&](const auto& t) { return t->cid == m.cid; });
}

void Room::onMessage(const control::PublishFailed& m) {
  auto it = pendingPublish_.find(m.cid);
  if (it == pendingPublish_.end()) {
    return;
  }
  it->set(PublishResult{QString(), m.message});
  pendingPublish_.erase(it);
  pendingLocal_.removeIf([&](const auto& t) { return t->cid == m.cid; });
}

void Room::onMessage(const control::Unpublished& m) {
  if (auto it = pendingUnpublish_.find(m.track); it != pendingUnpublish_.end()) {
    it->set(m.ok ? QString() : QStringLiteral("no such track"));
    pendingUnpublish_.erase(it);
  }
}

void Room::onMessage(const control::KeyframeRequest& m) {
  if (auto t = localBySid_.value(m.track); t && t->video) {
    t->video->requestKeyframe();
  }
}

void Room::onMessage(const control::TargetBitrate& m) {
  targetBps_ = m.bps;
  if (auto t = localBySid_.value(m.track); t && t->video) {
    t->video->setTargetBitrate(targetBps_);
  }
}

void Room::onMessage(const control::Leave& m) {
  const int reason = m.reason.value_or(0);
  leaving_ = true;
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
    socket_.clear();
  }
  endWith(reason >= 1 && reason <= 7 ? static_cast<DisconnectReason>(reason) : DisconnectReason::Unknown);
}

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
  owner->tracks_.insert(info.sid, pub);
  remoteById_.insert(info.id, pub);
  if (announce) {
    emit trackPublished(pub, owner);
  }
  if (options_.autoSubscribe) {
    pub->setSubscribed(true);
  }
}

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

void Room::onBinary(const QByteArray& frame) {
  bytesReceived_ += static_cast<quint64>(frame.size());
  auto header = decode_media_header(frame);
  if (!header) {
    return;
  }
  if (RemoteTrackPublication* pub = remoteById_.value(header->track)) {
    pub->receive(*header, frame);
  }
}

QCoro::Task<PublishResult> Room::publishVideo(std::shared_ptr<EncodedVideoSource> source, TrackPublishOptions options) {
  auto t = std::make_shared<LocalTrack>();
  t->options = std::move(options);
  t->info.kind = TrackKind::Video;
  t->info.width = source ? source->width() : 0;
  t->info.height = source ? source->height() : 0;
  t->video = std::move(source);
  co_return co_await publish(t);
}

QCoro::Task<PublishResult> Room::publishAudio(std::shared_ptr<AudioSource> source, TrackPublishOptions options) {
  auto t = std::make_shared<LocalTrack>();
  t->options = std::move(options);
  t->options.codec = MediaCodec::Opus;
  t->info.kind = TrackKind::Audio;
  t->audio = std::move(source);
  co_return co_await publish(t);
}

QCoro::Task<PublishResult> Room::publish(std::shared_ptr<LocalTrack> track) {
  if (state_ != ConnectionState::Connected || !socket_) {
    co_return PublishResult{QString(), QStringLiteral("not connected to the room")};
  }
  if ((track->info.kind == TrackKind::Video && !track->video) ||
      (track->info.kind == TrackKind::Audio && (!track->audio || !track->audio->valid()))) {
    co_return PublishResult{QString(), QStringLiteral("no source to publish")};
  }
  track->cid = nextCid();
  Reply<PublishResult> reply(this);
  pendingPublish_.insert(track->cid, reply);
  pendingLocal_.append(track);
  sendControl(control::Publish{track->cid, track->info.kind, track->options.source, track->options.name,
                               track->options.codec, track->info.width, track->info.height});
  co_return co_await reply;
}

void Room::attach(const std::shared_ptr<LocalTrack>& track) {
  std::weak_ptr<LocalTrack> weak = track;
  auto deliver = [this, weak](OutgoingMedia media) {
    if (auto t = weak.lock(); t && localBySid_.value(t->info.sid) == t) {
      sendMedia(*t, std::move(media));
    }
  };
  if (track->video) {
    track->video->sink().attach(this, deliver);
  } else if (track->audio) {
    track->audio->sink().attach(this, deliver);
  }
}

void Room::sendMedia(LocalTrack& track, OutgoingMedia media) {
  if (!socket_ || state_ != ConnectionState::Connected || track.info.muted) {
    return;
  }
  MediaHeader h;
  h.kind = track.info.kind;
  h.codec = track.info.kind == TrackKind::Video ? track.options.codec : MediaCodec::Opus;
  h.flags = media.keyframe ? kFlagKeyframe : 0;
  h.level = media.level;
  h.track = track.info.id;
  h.sequence = track.sequence++;
  h.timestamp = media.timestamp;
  const QByteArray frame = encode_media(h, media.payload);
  socket_->sendBinaryMessage(frame);
  bytesSent_ += static_cast<quint64>(frame.size());
  track.bytes += static_cast<quint64>(media.payload.size());
  ++track.packets;
  ++track.frames;
}

QCoro::Task<QString> Room::unpublishTrack(QString sid) {
  auto track = localBySid_.take(sid);
  if (!track) {
    co_return QStringLiteral("no such track");
  }
  if (track->video)
    track->video->sink().detach();
  if (track->audio)
    track->audio->sink().detach();
  if (state_ != ConnectionState::Connected) {
    co_return QStringLiteral("not connected to the room");
  }
  Reply<QString> reply(this);
  pendingUnpublish_.insert(sid, reply);
  sendControl(control::Unpublish{sid});
  co_return co_await reply;
}

void Room::setTrackMuted(const QString& sid, bool muted) {
  if (auto t = localBySid_.value(sid)) {
    t->info.muted = muted;
    sendControl(control::Mute{sid, muted});
  }
}

QCoro::Task<QString> Room::publishData(QByteArray payload, QString topic, bool reliable, QStringList destinations) {
  if (state_ != ConnectionState::Connected || !socket_) {
    co_return QStringLiteral("not connected to the room");
  }
  if (payload.size() > kMaxDataPayload) {
    co_return QStringLiteral("the data message is too large");
  }
  const QString cid = nextCid();
  Reply<QString> reply(this);
  if (reliable) {
    pendingAcks_.insert(cid, reply);
  }
  sendControl(control::SendData{cid, topic, reliable, destinations, payload});
  if (!reliable) {
    co_return QString();
  }
  co_return co_await reply;
}

QList<RtcStats> Room::stats(const QString& trackSid) const {
  QList<RtcStats> out;
  const qint64 nowUs = QDateTime::currentMSecsSinceEpoch() * 1000;
  if (auto t = localBySid_.value(trackSid)) {
    RtcStats s{QStringLiteral("outbound-rtp"), QStringLiteral("OT_") + trackSid, {}};
    s.fields = {{"timestamp", nowUs},
                {"kind", kind_name(t->info.kind)},
                {"bytesSent", t->bytes},
                {"packetsSent", t->packets},
                {"framesEncoded", t->frames},
                {"targetBitrate", t->video ? static_cast<double>(t->video->targetBitrateBps()) : 0.0}};
    out << s;
  }
  for (auto* pub : remoteById_) {
    if (pub->info_.sid == trackSid) {
      RtcStats s{QStringLiteral("inbound-rtp"), QStringLiteral("IT_") + trackSid, {}};
      s.fields = {{"timestamp", nowUs},
                  {"kind", kind_name(pub->info_.kind)},
                  {"bytesReceived", pub->bytes_},
                  {"packetsReceived", pub->packets_},
                  {"packetsLost", static_cast<qint64>(pub->lost_)},
                  {"framesReceived", pub->frames_},
                  {"keyFramesDecoded", pub->keyframes_},
                  {"jitter", pub->jitter_}};
      out << s;
    }
  }
  RtcStats pair{QStringLiteral("candidate-pair"), QStringLiteral("CP_room"), {}};
  pair.fields = {{"timestamp", nowUs},
                 {"state", state_ == ConnectionState::Connected ? "succeeded" : "failed"},
                 {"nominated", true},
                 {"currentRoundTripTime", rttS_},
                 {"availableOutgoingBitrate", static_cast<double>(targetBps_)},
                 {"bytesSent", bytesSent_},
                 {"bytesReceived", bytesReceived_}};
  out << pair;
  RtcStats transport{QStringLiteral("transport"), QStringLiteral("T_room"), {}};
  transport.fields = {{"timestamp", nowUs},
                      {"bytesSent", bytesSent_},
                      {"bytesReceived", bytesReceived_},
                      {"selectedCandidatePairId", QStringLiteral("CP_room")}};
  out << transport;
  return out;
}

}  // namespace tovrin::room
