#include "room/livekit/livekit_link.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QRegularExpression>
#include <QWebSocket>

#include <algorithm>
#include <utility>

#include "room/codec/vp8_codec.h"

namespace tovrin::room::livekit {
namespace {

Q_LOGGING_CATEGORY(lcLink, "room.livekit")

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

TrackSource sourceOf(lk::TrackSource s) {
  switch (s) {
    case lk::CAMERA:
      return TrackSource::Camera;
    case lk::MICROPHONE:
      return TrackSource::Microphone;
    case lk::SCREEN_SHARE:
      return TrackSource::ScreenShare;
    case lk::SCREEN_SHARE_AUDIO:
      return TrackSource::ScreenShareAudio;
    default:
      return TrackSource::Unknown;
  }
}

lk::TrackSource lkSource(TrackSource s) {
  switch (s) {
    case TrackSource::Camera:
      return lk::CAMERA;
    case TrackSource::Microphone:
      return lk::MICROPHONE;
    case TrackSource::ScreenShare:
      return lk::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio:
      return lk::SCREEN_SHARE_AUDIO;
    case TrackSource::Unknown:
      break;
  }
  return lk::UNKNOWN;
}

MediaCodec codecOf(const std::string& mime, TrackKind kind) {
  const QString m = text(mime).toLower();
  if (m.endsWith(QLatin1String("/vp8"))) {
    return MediaCodec::Vp8;
  }
  if (m.endsWith(QLatin1String("/av1"))) {
    return MediaCodec::Av1;
  }
  if (m.endsWith(QLatin1String("/h264"))) {
    return MediaCodec::H264;
  }
  return kind == TrackKind::Video ? MediaCodec::H264 : MediaCodec::Opus;
}

const char* stateName(webrtc::ConnectionState s) {
  switch (s) {
    case webrtc::ConnectionState::New:
      return "new";
    case webrtc::ConnectionState::Connecting:
      return "connecting";
    case webrtc::ConnectionState::Connected:
      return "connected";
    case webrtc::ConnectionState::Disconnected:
      return "disconnected";
    case webrtc::ConnectionState::Failed:
      return "failed";
    case webrtc::ConnectionState::Closed:
      break;
  }
  return "closed";
}

const char* qualityName(lk::ConnectionQuality q) {
  switch (q) {
    case lk::POOR:
      return "POOR";
    case lk::GOOD:
      return "GOOD";
    case lk::EXCELLENT:
      return "EXCELLENT";
    case lk::LOST:
      return "LOST";
    default:
      return "UNKNOWN";
  }
}

// A description's media sections as their lines, the session part first.
QList<QStringList> sectionsOf(const QString& sdp) {
  QList<QStringList> out{{}};
  for (const QString& line : sdp.split(QStringLiteral("\r\n"))) {
    if (line.startsWith(QLatin1String("m="))) {
      out.append(QStringList{});
    }
    out.last().append(line);
  }
  return out;
}

QString midOfSection(const QStringList& section) {
  for (const QString& line : section) {
    if (line.startsWith(QLatin1String("a=mid:"))) {
      return line.mid(6);
    }
  }
  return {};
}

// The mids of the m-lines in use (port not 0) with this direction.
QSet<QString> midsWith(const QString& sdp, const QString& direction) {
  QSet<QString> mids;
  const QList<QStringList> sections = sectionsOf(sdp);
  for (qsizetype i = 1; i < sections.size(); ++i) {
    const QStringList& s = sections[i];
    if (s.value(0).section(' ', 1, 1) != QLatin1String("0") && s.contains(QLatin1String("a=") + direction)) {
      mids.insert(midOfSection(s));
    }
  }
  return mids;
}

QString withDirection(const QString& sdp, const QSet<QString>& mids, const QString& from, const QString& to) {
  if (mids.isEmpty()) {
    return sdp;
  }
  QList<QStringList> sections = sectionsOf(sdp);
  QStringList lines;
  for (qsizetype i = 0; i < sections.size(); ++i) {
    if (i > 0 && mids.contains(midOfSection(sections[i]))) {
      sections[i].replaceInStrings(QRegularExpression(QStringLiteral("^a=(?:") + from + QStringLiteral(")$")),
                                   QStringLiteral("a=") + to);
    }
    lines += sections[i];
  }
  return lines.join(QStringLiteral("\r\n"));
}

DisconnectReason reasonOf(lk::DisconnectReason r) {
  const int n = static_cast<int>(r);
  return n >= 1 && n <= 7 ? static_cast<DisconnectReason>(n) : DisconnectReason::Unknown;
}

}  // namespace

LiveKitLink::LiveKitLink(Events events, bool autoSubscribe)
    : events_(std::move(events)), autoSubscribe_(autoSubscribe) {
  signal_.onResponse = [this](const lk::SignalResponse& r) { handle(r); };
  webrtc::PeerConnection::warmUp();
  signal_.onTimeout = [] { qCWarning(lcLink) << "the signalling server stopped answering; the connection is dropped"; };
  statsTimer_.setInterval(1000);
  QObject::connect(&statsTimer_, &QTimer::timeout, &signal_, [this] { refreshStats(); });
}

LiveKitLink::~LiveKitLink() = default;

bool LiveKitLink::answersLiveKit(const QByteArray& frame) {
  const auto r = SignalClient::parse(frame);
  return r && (r->message_case() == lk::SignalResponse::kJoin || r->message_case() == lk::SignalResponse::kReconnect);
}

void LiveKitLink::attach(QWebSocket* socket) {
  socket_ = socket;
  signal_.attach(socket);
  speaking_.clear();
  pings_.clear();
}

QList<QPair<QString, QString>> LiveKitLink::reconnectQuery(bool resume) const {
  return signal_.reconnectQuery(resume && canResume(), autoSubscribe_);
}

bool LiveKitLink::canResume() const {
  return mayResume_ && signal_.resumeAllowed() && !signal_.participantSid().isEmpty();
}

void LiveKitLink::emitNow(const control::ServerMessage& message) {
  if (events_.message) {
    events_.message(message);
  }
}

void LiveKitLink::emitLater(control::ServerMessage message) {
  // Answers that LiveKit does not send come from the loop, as the server's would.
  QMetaObject::invokeMethod(
      &signal_, [this, message = std::move(message)] { emitNow(message); }, Qt::QueuedConnection);
}

void LiveKitLink::onBinary(const QByteArray& frame) {
  if (auto r = SignalClient::parse(frame)) {
    signal_.handle(*r);
  }
}

TrackInfo LiveKitLink::trackOf(const lk::TrackInfo& t, const QString& identity) {
  TrackInfo info;
  info.sid = text(t.sid());
  auto it = trackIds_.find(info.sid);
  if (it == trackIds_.end()) {
    it = trackIds_.insert(info.sid, nextTrackId_++);
  }
  info.id = *it;
  info.participant = identity;
  info.kind = t.type() == lk::VIDEO ? TrackKind::Video : TrackKind::Audio;
  info.source = sourceOf(t.source());
  info.name = text(t.name());
  // The codec is known from the publisher's request, before the server has the media.
  info.codec =
      codecOf(t.mime_type().empty() && t.codecs_size() > 0 ? t.codecs(0).mime_type() : t.mime_type(), info.kind);
  if (info.kind == TrackKind::Video && (!t.mime_type().empty() || t.codecs_size() > 0)) {
    videoCodecOfTrack_.insert(info.sid, info.codec);
  }
  info.muted = t.muted();
  info.width = static_cast<int>(t.width());
  info.height = static_cast<int>(t.height());
  return info;
}

ParticipantInfo LiveKitLink::participantOf(const lk::ParticipantInfo& p) {
  ParticipantInfo info;
  info.sid = text(p.sid());
  info.identity = text(p.identity());
  info.name = text(p.name());
  info.metadata = text(p.metadata());
  for (const auto& t : p.tracks()) {
    if (t.type() == lk::AUDIO || t.type() == lk::VIDEO) {
      info.tracks << trackOf(t, info.identity);
      ownerOfTrack_.insert(text(t.sid()), info.sid);
    }
  }
  return info;
}

void LiveKitLink::handle(const lk::SignalResponse& r) {
  switch (r.message_case()) {
    case lk::SignalResponse::kJoin:
      onJoin(r.join());
      break;
    case lk::SignalResponse::kReconnect:
      qCInfo(lcLink) << "the signalling connection was resumed";
      // webrtcbin cannot restart ICE: a media connection that is not up now (never came up,
      // broke, or lost its path) would stay down, so only a fresh join brings the media back.
      if (!publisher_ || !subscriber_ || publisher_->connectionState() != webrtc::ConnectionState::Connected ||
          subscriber_->connectionState() != webrtc::ConnectionState::Connected) {
        rejoin("the media connections are not up");
        break;
      }
      if (events_.resumed) {
        events_.resumed();
      }
      break;
    case lk::SignalResponse::kUpdate:
      onUpdate(r.update());
      break;
    case lk::SignalResponse::kTrackPublished: {
      const auto& p = r.track_published();
      const QString sendTrack = text(p.cid());
      const TrackInfo info = trackOf(p.track(), identity_);
      sendTrackOf_.insert(info.id, sendTrack);
      emitNow(control::Published{roomCidOf_.take(sendTrack), info});
      offerPublisher();
      break;
    }
    case lk::SignalResponse::kOffer:
      onOffer(r.offer());
      break;
    case lk::SignalResponse::kAnswer:
      onAnswer(r.answer());
      break;
    case lk::SignalResponse::kTrickle:
      onTrickle(r.trickle());
      break;
    case lk::SignalResponse::kRequestResponse: {
      const auto& rr = r.request_response();
      if (rr.reason() != lk::RequestResponse::OK && rr.has_add_track()) {
        const QString sendTrack = text(rr.add_track().cid());
        if (publisher_) {
          publisher_->removeTrack(sendTrack);
        }
        emitNow(control::PublishFailed{roomCidOf_.take(sendTrack), rr.message().empty()
                                                                       ? QStringLiteral("the server refused the track")
                                                                       : text(rr.message())});
      }
      break;
    }
    case lk::SignalResponse::kTrackUnpublished:
      emitNow(control::Unpublished{text(r.track_unpublished().track_sid()), true});
      break;
    case lk::SignalResponse::kSpeakersChanged:
      onSpeakers(r.speakers_changed());
      break;
    case lk::SignalResponse::kConnectionQuality:
      for (const auto& u : r.connection_quality().updates()) {
        if (text(u.participant_sid()) == signal_.participantSid()) {
          qCDebug(lcLink).noquote() << identity_ + ": the server rates our connection" << qualityName(u.quality())
                                    << "score" << u.score();
        }
      }
      break;
    case lk::SignalResponse::kSubscriptionResponse: {
      const auto& s = r.subscription_response();
      if (s.err() != 0) {
        emitNow(control::Subscription{
            text(s.track_sid()), false,
            s.err() == 2 ? QStringLiteral("track not found") : QStringLiteral("codec not supported")});
      }
      break;
    }
    case lk::SignalResponse::kRefreshToken:
      if (events_.tokenRefreshed) {
        events_.tokenRefreshed(text(r.refresh_token()));
      }
      break;
    case lk::SignalResponse::kPongResp:
      if (auto it = pings_.find(r.pong_resp().last_ping_timestamp()); it != pings_.end()) {
        emitNow(control::Pong{*it});
        pings_.erase(it);
      }
      break;
    case lk::SignalResponse::kLeave:
      onLeave(r.leave());
      break;
    default:
      break;
  }
}

void LiveKitLink::onJoin(const lk::JoinResponse& join) {
  mayResume_ = true;
  identity_ = text(join.participant().identity());
  mayNotSubscribe_ = join.participant().has_permission() && !join.participant().permission().can_subscribe();
  reliableSequence_ = 0;
  identityBySid_.clear();
  identityBySid_.insert(text(join.participant().sid()), identity_);
  others_.clear();
  control::Join out;
  out.room = text(join.room().name());
  out.participant = participantOf(join.participant());
  for (const auto& p : join.other_participants()) {
    if (p.state() == lk::ParticipantInfo::DISCONNECTED) {
      continue;
    }
    others_.insert(text(p.sid()), p);
    identityBySid_.insert(text(p.sid()), text(p.identity()));
    out.participants << participantOf(p);
  }
  qCInfo(lcLink).noquote() << "joined" << out.room << "on LiveKit" << text(join.server_info().version()) << "protocol"
                           << join.server_info().protocol() << "ping" << join.ping_interval() << "s/"
                           << join.ping_timeout() << "s";
  // The room hears of the join before the media connections are built, which takes a while:
  // a subscription its handlers ask for reaches the server that much sooner, in time for the
  // server's first renegotiation.
  dropMedia();
  joining_ = true;
  leftInJoin_ = false;
  emitNow(out);
  joining_ = false;
  if (leftInJoin_) {
    dropMedia();  // what they sent has nowhere to go
  } else {
    startMedia(join);
  }
}

void LiveKitLink::onUpdate(const lk::ParticipantUpdate& update) {
  for (const auto& p : update.participants()) {
    const QString sid = text(p.sid());
    const QString identity = text(p.identity());
    if (sid == signal_.participantSid() || identity == identity_) {
      if (p.has_permission()) {
        mayNotSubscribe_ = !p.permission().can_subscribe();
      }
      continue;
    }
    auto known = others_.find(sid);
    if (known != others_.end() && p.version() != 0 && p.version() < known->version()) {
      continue;  // an older state than the one we have
    }
    if (p.state() == lk::ParticipantInfo::DISCONNECTED) {
      if (known != others_.end()) {
        others_.erase(known);
        speaking_.remove(sid);
        emitNow(control::ParticipantLeft{identity, sid});
      }
      continue;
    }
    identityBySid_.insert(sid, identity);
    if (known == others_.end()) {
      others_.insert(sid, p);
      emitNow(control::ParticipantJoined{participantOf(p)});
      continue;
    }
    // Tracks that came, went or changed their mute since the last description.
    const lk::ParticipantInfo previous = *known;
    *known = p;
    for (const auto& t : p.tracks()) {
      if (t.type() != lk::AUDIO && t.type() != lk::VIDEO) {
        continue;
      }
      const QString trackSid = text(t.sid());
      ownerOfTrack_.insert(trackSid, sid);
      bool found = false;
      for (const auto& old : previous.tracks()) {
        if (old.sid() != t.sid()) {
          continue;
        }
        found = true;
        if (old.muted() != t.muted()) {
          emitNow(control::TrackMuted{identity, trackSid, t.muted()});
        }
      }
      if (!found) {
        emitNow(control::TrackPublished{trackOf(t, identity)});
      }
    }
    for (const auto& old : previous.tracks()) {
      const bool stays = std::any_of(p.tracks().begin(), p.tracks().end(),
                                     [&](const lk::TrackInfo& t) { return t.sid() == old.sid(); });
      if (!stays) {
        ownerOfTrack_.remove(text(old.sid()));
        emitNow(control::TrackUnpublished{identity, text(old.sid())});
      }
    }
  }
}

void LiveKitLink::onSpeakers(const lk::SpeakersChanged& changed) {
  // LiveKit sends only what changed: a speaker that stopped comes with `active` false.
  for (const auto& s : changed.speakers()) {
    if (s.active()) {
      speaking_.insert(text(s.sid()), s.level());
    } else {
      speaking_.remove(text(s.sid()));
    }
  }
  QList<QPair<float, QString>> loudest;
  for (auto it = speaking_.begin(); it != speaking_.end(); ++it) {
    if (const QString identity = identityBySid_.value(it.key()); !identity.isEmpty()) {
      loudest.append({it.value(), identity});
    }
  }
  std::sort(loudest.begin(), loudest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  control::Speakers out;
  for (const auto& [level, identity] : loudest) {
    out.speakers.append({identity, static_cast<int>(level * 100.0F)});
  }
  emitNow(out);
}

void LiveKitLink::onLeave(const lk::LeaveRequest& leave) {
  qCInfo(lcLink) << "the server asks to leave: reason" << static_cast<int>(leave.reason()) << "action"
                 << static_cast<int>(leave.action());
  if (leave.action() == lk::LeaveRequest::DISCONNECT) {
    emitNow(control::Leave{static_cast<int>(reasonOf(leave.reason()))});
    return;
  }
  // The server wants the client back: a resume keeps the session, a reconnect joins afresh. The
  // connection drops from the loop, and the room comes back as after any other drop.
  mayResume_ = leave.action() == lk::LeaveRequest::RESUME;
  dropConnection();
}

void LiveKitLink::send(const control::ClientMessage& message) {
  std::visit(
      [this](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        lk::SignalRequest request;
        if constexpr (std::is_same_v<T, control::Ping>) {
          const qint64 ms = m.ts / 1000;
          if (pings_.size() > 32) {
            pings_.clear();
          }
          pings_.insert(ms, m.ts);
          signal_.ping(ms);
        } else if constexpr (std::is_same_v<T, control::Publish>) {
          // LiveKit finds the track in the offer by its msid, which is the publisher's track id.
          const bool vp8 = m.codec == MediaCodec::Vp8;
          const QString sendTrack =
              !publisher_ ? QString()
              : m.kind == TrackKind::Video
                  ? publisher_->addVideoTrack(vp8 ? webrtc::VideoCodec::Vp8 : webrtc::VideoCodec::H264)
                  : publisher_->addAudioTrack();
          if (sendTrack.isEmpty()) {
            emitLater(control::PublishFailed{m.cid, QStringLiteral("no media connection for the track")});
            return;
          }
          roomCidOf_.insert(sendTrack, m.cid);
          auto* add = request.mutable_add_track();
          add->set_cid(sendTrack.toStdString());
          add->set_name(m.name.toStdString());
          add->set_type(m.kind == TrackKind::Video ? lk::VIDEO : lk::AUDIO);
          add->set_source(lkSource(m.source));
          add->set_width(static_cast<std::uint32_t>(std::max(0, m.width)));
          add->set_height(static_cast<std::uint32_t>(std::max(0, m.height)));
          if (m.kind == TrackKind::Video && m.width > 0 && m.height > 0) {
            // One stream per track: webrtcbin sends no simulcast, so the track has one layer.
            auto* layer = add->add_layers();
            layer->set_quality(lk::HIGH);
            layer->set_width(static_cast<std::uint32_t>(m.width));
            layer->set_height(static_cast<std::uint32_t>(m.height));
          }
          if (m.kind == TrackKind::Video) {
            auto* codec = add->add_simulcast_codecs();
            codec->set_codec(vp8 ? "vp8" : "h264");
            codec->set_cid(sendTrack.toStdString());
          }
          if (vp8 && m.kind == TrackKind::Video) {
            sizeOfSendTrack_.insert(sendTrack, {m.width, m.height});
          }
          add->set_disable_red(true);
          signal_.send(request);
        } else if constexpr (std::is_same_v<T, control::Unpublish>) {
          // The server unpublishes a track whose m-line the next offer no longer sends on.
          if (const auto id = trackIds_.find(m.track); id != trackIds_.end() && publisher_) {
            if (const QString sendTrack = sendTrackOf_.take(*id); !sendTrack.isEmpty()) {
              publisher_->removeTrack(sendTrack);
              offerPublisher();
            }
          }
          emitLater(control::Unpublished{m.track, true});
        } else if constexpr (std::is_same_v<T, control::Mute>) {
          request.mutable_mute()->set_sid(m.track.toStdString());
          request.mutable_mute()->set_muted(m.muted);
          signal_.send(request);
        } else if constexpr (std::is_same_v<T, control::Subscribe>) {
          // The server ignores, unanswered, a subscription the token does not allow.
          if (m.on && mayNotSubscribe_) {
            emitLater(control::Subscription{m.track, false, QString::fromLatin1(control::kNotAllowedToSubscribe)});
            return;
          }
          auto* sub = request.mutable_subscription();
          sub->add_track_sids(m.track.toStdString());
          sub->set_subscribe(m.on);
          if (const QString owner = ownerOfTrack_.value(m.track); !owner.isEmpty()) {
            auto* pt = sub->add_participant_tracks();
            pt->set_participant_sid(owner.toStdString());
            pt->add_track_sids(m.track.toStdString());
          }
          signal_.send(request);
          if (m.on && m.layer) {
            lk::SignalRequest settings;
            auto* ts = settings.mutable_track_setting();
            ts->add_track_sids(m.track.toStdString());
            ts->set_quality(static_cast<lk::VideoQuality>(std::clamp(*m.layer, 0, 2)));
            signal_.send(settings);
          }
          emitLater(control::Subscription{m.track, m.on, QString()});
        } else if constexpr (std::is_same_v<T, control::SendData>) {
          sendData(m);
        } else if constexpr (std::is_same_v<T, control::Leave>) {
          // The server drops what a leaving participant still has on its way, so the data
          // channels close first: a channel is closed once the far side took all sent on it.
          if (publisher_) {
            publisher_->close();
          }
          if (subscriber_) {
            subscriber_->close();
          }
          leftInJoin_ = joining_;
          request.mutable_leave()->set_reason(lk::CLIENT_INITIATED);
          request.mutable_leave()->set_action(lk::LeaveRequest::DISCONNECT);
          signal_.send(request);
        } else {
          static_assert(std::is_same_v<T, control::KeyframeRequest>);
          if (subscriber_) {
            for (auto it = sidOfMid_.begin(); it != sidOfMid_.end(); ++it) {
              if (it.value() == m.track) {
                subscriber_->requestKeyframe(it.key());
              }
            }
          }
        }
      },
      message);
}

qsizetype LiveKitLink::sendMedia(const MediaHeader& header, const OutgoingMedia& media) {
  const QString sendTrack = sendTrackOf_.value(header.track);
  if (!publisher_ || sendTrack.isEmpty()) {
    return 0;
  }
  const QByteArrayView bytes = media.shared
                                   ? QByteArrayView(media.shared->data(), static_cast<qsizetype>(media.shared->size()))
                                   : QByteArrayView(media.payload);
  if (header.kind == TrackKind::Video && !takesLayer(sendTrack, header, bytes)) {
    return 0;
  }
  const bool sent = header.kind == TrackKind::Audio ? publisher_->sendAudio(sendTrack, bytes, header.level)
                                                    : publisher_->sendVideo(sendTrack, bytes, header.keyframe());
  // Counted as the relay counts a unit: its header and payload.
  return sent ? static_cast<qsizetype>(MediaHeader::kSize) + bytes.size() : 0;
}

bool LiveKitLink::takesLayer(const QString& sendTrack, const MediaHeader& header, QByteArrayView bytes) {
  const auto size = sizeOfSendTrack_.constFind(sendTrack);
  if (header.codec != MediaCodec::Vp8 || size == sizeOfSendTrack_.constEnd()) {
    return true;
  }
  // The track sends one of a camera's layers: the one at the size it was published with, from
  // that layer's first keyframe on (or the first layer, for a track published without a size).
  if (const auto chosen = layerOfSendTrack_.constFind(sendTrack); chosen != layerOfSendTrack_.constEnd()) {
    return *chosen == header.layer;
  }
  bool fits = false;
  if (size->first <= 0 || size->second <= 0) {
    fits = header.layer == 0;
  } else if (header.keyframe()) {
    const auto picture =
        vp8_keyframe_size(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
    fits = picture && *picture == *size;
  }
  if (fits) {
    layerOfSendTrack_.insert(sendTrack, header.layer);
  }
  return fits;
}

void LiveKitLink::rejoin(const char* why) {
  qCInfo(lcLink) << why << "- joining afresh";
  mayResume_ = false;
  dropConnection();
}

void LiveKitLink::dropConnection() {
  // From the loop, not inside the handler that decided it: the socket's signals then come as
  // after any other drop.
  QMetaObject::invokeMethod(
      &signal_,
      [socket = socket_] {
        if (socket) {
          socket->abort();
        }
      },
      Qt::QueuedConnection);
}

void LiveKitLink::dropMedia() {
  // A fresh join is a new session: the old connections and what they carried go.
  subscriber_.reset();
  publisher_.reset();
  dataOpenTold_ = false;
  offering_ = false;
  offerAgain_ = false;
  offers_.clear();
  answering_ = false;
  sidOfMid_.clear();
  receivingMids_.clear();
  roomCidOf_.clear();
  for (const PendingData& d : std::exchange(pendingData_, {})) {
    if (!d.cid.isEmpty()) {
      emitLater(control::DataAck{d.cid, false});
    }
  }
  sendTrackOf_.clear();
  sizeOfSendTrack_.clear();
  layerOfSendTrack_.clear();
  lastSequence_.clear();
  unitSequence_.clear();
  publisherStats_.clear();
  subscriberStats_.clear();
  statsPending_ = 0;
}

void LiveKitLink::startMedia(const lk::JoinResponse& join) {
  webrtc::PeerConnectionConfig config;
  for (const auto& s : join.ice_servers()) {
    IceServer server;
    for (const auto& url : s.urls()) {
      server.urls << text(url);
    }
    server.username = text(s.username());
    server.credential = text(s.credential());
    config.iceServers << server;
  }
  config.relayOnly = join.client_configuration().force_relay() == lk::ENABLED;
  // libnice offers no loopback address of its own; a real server is reached by discovery. The
  // address is the one the join came on: a reconnect attaches its socket before opening it.
  if (socket_ && !socket_->requestUrl().host().isEmpty()) {
    host_ = socket_->requestUrl().host();
  }
  const QHostAddress address(host_);
  config.loopbackCandidate = host_ == QLatin1String("localhost") || (!address.isNull() && address.isLoopback());
  publisher_ = std::make_unique<webrtc::PeerConnection>(config);
  subscriber_ = std::make_unique<webrtc::PeerConnection>(config);
  statsTimer_.start();
  for (auto [pc, target] : {std::pair{publisher_.get(), lk::PUBLISHER}, std::pair{subscriber_.get(), lk::SUBSCRIBER}}) {
    QObject::connect(pc, &webrtc::PeerConnection::localCandidate, &signal_,
                     [this, target](const QString& mid, int index, const QString& candidate) {
                       trickle(target, mid, index, candidate);
                     });
    QObject::connect(
        pc, &webrtc::PeerConnection::connectionStateChanged, &signal_, [this, target](webrtc::ConnectionState state) {
          qCInfo(lcLink).noquote() << identity_ + ":" << (target == lk::PUBLISHER ? "the publisher" : "the subscriber")
                                   << "connection is" << stateName(state);
        });
  }
  QObject::connect(subscriber_.get(), &webrtc::PeerConnection::remoteTrack, &signal_,
                   [this](const webrtc::RemoteTrack& track) {
                     if (!track.trackId.isEmpty() && !sidOfMid_.contains(track.mid)) {
                       sidOfMid_.insert(track.mid, track.trackId);
                     }
                     // Units sent before the stream was linked are gone: ask for a fresh start.
                     if (track.kind == webrtc::MediaKind::Video && subscriber_) {
                       subscriber_->requestKeyframe(track.mid);
                     }
                   });
  // The server sends everyone's data on the subscriber's channels, which it makes.
  QObject::connect(subscriber_.get(), &webrtc::PeerConnection::dataReceived, &signal_,
                   [this](const QString&, const QByteArray& bytes) { onData(bytes); });
  QObject::connect(publisher_.get(), &webrtc::PeerConnection::dataChannelStateChanged, &signal_,
                   [this](const QString&, webrtc::DataChannelState) {
                     flushData();
                     checkDataOpen();
                   });
  QObject::connect(subscriber_.get(), &webrtc::PeerConnection::dataChannelStateChanged, &signal_,
                   [this](const QString&, webrtc::DataChannelState) { checkDataOpen(); });
  QObject::connect(subscriber_.get(), &webrtc::PeerConnection::videoReceived, &signal_,
                   [this](const webrtc::VideoUnit& unit) { onVideo(unit); });
  // A receiver's PLI or FIR asks our source for a keyframe, as the relay's request does.
  QObject::connect(publisher_.get(), &webrtc::PeerConnection::keyframeRequested, &signal_,
                   [this](const QString& sendTrack) {
                     for (auto it = sendTrackOf_.begin(); it != sendTrackOf_.end(); ++it) {
                       if (it.value() == sendTrack) {
                         if (const QString sid = trackIds_.key(it.key()); !sid.isEmpty()) {
                           emitNow(control::KeyframeRequest{sid});
                         }
                       }
                     }
                   });
  QObject::connect(subscriber_.get(), &webrtc::PeerConnection::audioReceived, &signal_,
                   [this](const webrtc::AudioPacket& packet) { onAudio(packet); });
  // The data channels are the client's to make, before any track: LiveKit carries data on them.
  publisher_->createDataChannel(QStringLiteral("_reliable"), true);
  // The lossy one is ordered: webrtcbin sends an unordered channel's messages unordered from the
  // first, and a server that reads one before the channel's opening refuses it and every channel
  // after it. Ordered, nothing overtakes the opening; a lost message is still not resent.
  publisher_->createDataChannel(QStringLiteral("_lossy"), true, 0);
  offerPublisher();
}

void LiveKitLink::trickle(lk::SignalTarget target, const QString& mid, int index, const QString& candidate) {
  lk::SignalRequest request;
  auto* t = request.mutable_trickle();
  t->set_target(target);
  const QJsonObject init{{QStringLiteral("candidate"), candidate},
                         {QStringLiteral("sdpMid"), mid},
                         {QStringLiteral("sdpMLineIndex"), index}};
  t->set_candidateinit(QJsonDocument(init).toJson(QJsonDocument::Compact).toStdString());
  signal_.send(request);
}

void LiveKitLink::onTrickle(const lk::TrickleRequest& trickle) {
  webrtc::PeerConnection* pc = trickle.target() == lk::PUBLISHER ? publisher_.get() : subscriber_.get();
  const QJsonObject init = QJsonDocument::fromJson(QByteArray::fromStdString(trickle.candidateinit())).object();
  const QString candidate = init.value(QStringLiteral("candidate")).toString();
  if (!pc || candidate.isEmpty()) {
    return;
  }
  pc->addRemoteCandidate(init.value(QStringLiteral("sdpMid")).toString(),
                         init.value(QStringLiteral("sdpMLineIndex")).toInt(), candidate);
}

void LiveKitLink::onOffer(const lk::SessionDescription& offer) {
  if (!subscriber_) {
    return;
  }
  offers_.append(offer);
  answerNextOffer();
}

void LiveKitLink::answerNextOffer() {
  // One offer at a time, and the answer goes out only once it is our local description: the
  // server sends media as soon as it has the answer, and RTP that reaches webrtcbin before its
  // receive path for the new m-line is linked stops the connection's whole receive side.
  if (answering_ || offers_.isEmpty() || !subscriber_) {
    return;
  }
  answering_ = true;
  const lk::SessionDescription offer = offers_.takeFirst();
  for (const auto& [mid, track] : offer.mid_to_track_id()) {
    sidOfMid_.insert(text(mid), text(track));
    // The server offers every codec it has; only the publisher's can come.
    if (const auto codec = videoCodecOfTrack_.constFind(text(track)); codec != videoCodecOfTrack_.constEnd()) {
      subscriber_->setReceiveCodec(text(mid),
                                   *codec == MediaCodec::Vp8 ? webrtc::VideoCodec::Vp8 : webrtc::VideoCodec::H264);
    }
  }
  const std::uint32_t id = offer.id();
  // The server puts a new track on the m-line of one that ended, and webrtcbin cannot bring a
  // transceiver back from inactive: an m-line the server stops sending on stays receiving for
  // webrtcbin, and only the server is told that it is inactive.
  const QSet<QString> held = (midsWith(text(offer.sdp()), QStringLiteral("inactive")) |
                              midsWith(text(offer.sdp()), QStringLiteral("recvonly"))) &
                             receivingMids_;
  const QString sdp =
      withDirection(text(offer.sdp()), held, QStringLiteral("inactive|recvonly"), QStringLiteral("sendrecv"));
  subscriber_->setRemoteDescription(webrtc::SdpType::Offer, sdp, [this, id, held](const QString& error) {
    if (!error.isEmpty()) {
      answering_ = false;
      rejoin(qPrintable(QStringLiteral("the subscriber offer was not taken: ") + error));
      return;
    }
    subscriber_->createAnswer([this, id, held](const webrtc::DescriptionResult& answer) {
      if (!answer.error.isEmpty()) {
        qCWarning(lcLink).noquote() << "no answer to the subscriber offer:" << answer.error;
        answering_ = false;
        answerNextOffer();
        return;
      }
      subscriber_->setLocalDescription(
          webrtc::SdpType::Answer, answer.sdp, [this, id, held, sdp = answer.sdp](const QString& error) {
            answering_ = false;
            if (!error.isEmpty()) {
              // The server waits for this answer: without one the session is stuck.
              rejoin(qPrintable(QStringLiteral("the subscriber answer was not taken: ") + error));
              return;
            }
            receivingMids_ |= midsWith(sdp, QStringLiteral("recvonly"));
            lk::SignalRequest request;
            request.mutable_answer()->set_type("answer");
            request.mutable_answer()->set_sdp(
                withDirection(sdp, held, QStringLiteral("recvonly"), QStringLiteral("inactive")).toStdString());
            request.mutable_answer()->set_id(id);
            signal_.send(request);
            answerNextOffer();
          });
    });
  });
}

void LiveKitLink::offerPublisher() {
  if (!publisher_) {
    return;
  }
  if (offering_) {
    offerAgain_ = true;
    return;
  }
  offering_ = true;
  offerAgain_ = false;
  publisher_->createOffer([this](const webrtc::DescriptionResult& offer) {
    if (!offer.error.isEmpty()) {
      qCWarning(lcLink).noquote() << "no publisher offer:" << offer.error;
      offering_ = false;
      return;
    }
    publisher_->setLocalDescription(webrtc::SdpType::Offer, offer.sdp);
    lk::SignalRequest request;
    request.mutable_offer()->set_type("offer");
    request.mutable_offer()->set_sdp(offer.sdp.toStdString());
    signal_.send(request);
  });
}

void LiveKitLink::onAnswer(const lk::SessionDescription& answer) {
  if (!publisher_ || !offering_) {
    return;
  }
  publisher_->setRemoteDescription(webrtc::SdpType::Answer, text(answer.sdp()), [this](const QString& error) {
    if (!error.isEmpty()) {
      qCWarning(lcLink).noquote() << "the publisher answer was not taken:" << error;
    }
    offering_ = false;
    if (offerAgain_) {
      offerPublisher();
    }
  });
}

void LiveKitLink::sendData(const control::SendData& data) {
  lk::DataPacket packet;
  packet.set_kind(data.reliable ? lk::DataPacket::RELIABLE : lk::DataPacket::LOSSY);
  auto* user = packet.mutable_user();
  user->set_payload(data.payload.toStdString());
  if (!data.topic.isEmpty()) {
    user->set_topic(data.topic.toStdString());
  }
  for (const QString& to : data.to) {
    packet.add_destination_identities(to.toStdString());
  }
  // The server orders a participant's reliable messages by their sequence: unnumbered, one sent
  // soon after the connection came up was dropped.
  if (data.reliable) {
    packet.set_sequence(++reliableSequence_);
  }
  pendingData_.append({data.reliable ? QStringLiteral("_reliable") : QStringLiteral("_lossy"),
                       QByteArray::fromStdString(packet.SerializeAsString()), data.reliable ? data.cid : QString()});
  flushData();
}

void LiveKitLink::flushData() {
  // In order, so a message never overtakes one sent before it; what the join's handlers send
  // waits for the channels about to be made.
  if (joining_ && !publisher_) {
    return;
  }
  while (!pendingData_.isEmpty()) {
    const PendingData& d = pendingData_.first();
    const webrtc::DataChannelState state =
        publisher_ ? publisher_->dataChannelState(d.label) : webrtc::DataChannelState::Closed;
    if (state == webrtc::DataChannelState::Connecting) {
      return;
    }
    const bool sent = state == webrtc::DataChannelState::Open && publisher_->sendData(d.label, d.packet);
    if (!d.cid.isEmpty()) {
      emitLater(control::DataAck{d.cid, sent});
    }
    pendingData_.removeFirst();
  }
}

bool LiveKitLink::dataOpen() const {
  // The server sends everyone's data on the subscriber's reliable channel, which it makes.
  const auto reliable = QStringLiteral("_reliable");
  return publisher_ && subscriber_ && publisher_->dataChannelState(reliable) == webrtc::DataChannelState::Open &&
         subscriber_->dataChannelState(reliable) == webrtc::DataChannelState::Open;
}

void LiveKitLink::checkDataOpen() {
  if (!dataOpenTold_ && dataOpen()) {
    dataOpenTold_ = true;
    if (events_.dataOpen) {
      events_.dataOpen();
    }
  }
}

qint64 LiveKitLink::dataBuffered() const {
  qint64 bytes = publisher_ ? publisher_->dataBuffered() : 0;
  for (const PendingData& d : pendingData_) {
    bytes += d.packet.size();
  }
  return bytes;
}

void LiveKitLink::onData(const QByteArray& bytes) {
  lk::DataPacket packet;
  if (!packet.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size())) || !packet.has_user()) {
    return;
  }
  QString from = text(packet.participant_identity());
  if (from.isEmpty()) {
    from = identityBySid_.value(text(packet.participant_sid()));
  }
  emitNow(control::ReceivedData{from, text(packet.user().topic()), QByteArray::fromStdString(packet.user().payload())});
}

void LiveKitLink::onVideo(const webrtc::VideoUnit& unit) {
  const auto id = trackIds_.find(sidOfMid_.value(unit.mid));
  if (id == trackIds_.end()) {
    return;
  }
  // The room sees lost packets as a skipped number: it marks what follows until a keyframe.
  auto next = unitSequence_.find(unit.mid);
  if (next == unitSequence_.end()) {
    next = unitSequence_.insert(unit.mid, 0);
  } else {
    *next += unit.lossBefore ? 2 : 1;
  }
  MediaHeader h;
  h.kind = TrackKind::Video;
  h.codec = unit.codec == webrtc::VideoCodec::Vp8 ? MediaCodec::Vp8 : MediaCodec::H264;
  h.flags = unit.keyframe ? kFlagKeyframe : 0;
  h.track = *id;
  h.sequence = *next;
  h.timestamp = unit.rtpTimestamp;
  if (events_.media) {
    events_.media(encode_media(h, unit.accessUnit));
  }
}

void LiveKitLink::onAudio(const webrtc::AudioPacket& packet) {
  const QString sid = sidOfMid_.value(packet.mid);
  const auto id = trackIds_.find(sid);
  if (sid.isEmpty() || id == trackIds_.end()) {
    return;
  }
  // The room counts a jump in the frames' numbers as loss: extend RTP's 16 bits so it sees one.
  std::uint32_t sequence = packet.sequence;
  if (auto last = lastSequence_.find(packet.mid); last != lastSequence_.end()) {
    const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet.sequence - (*last & 0xFFFFU)));
    constexpr int kReorderWindow = 100;
    if (step <= 0 && step > -kReorderWindow) {
      return;  // a late or repeated packet: the room takes frames in order
    }
    // A far jump back is the sender starting a new numbering, not a late packet: follow it, or
    // every packet after it would be taken for a late one.
    sequence = step > 0 ? *last + static_cast<std::uint32_t>(step) : *last + 1;
    *last = sequence;
  } else {
    lastSequence_.insert(packet.mid, sequence);
  }
  MediaHeader h;
  h.kind = TrackKind::Audio;
  h.codec = MediaCodec::Opus;
  h.level = static_cast<std::uint8_t>(std::clamp(packet.levelDbov.value_or(127), 0, 127));
  h.track = *id;
  h.sequence = sequence;
  h.timestamp = packet.rtpTimestamp;
  if (events_.media) {
    events_.media(encode_media(h, packet.opus));
  }
}

}  // namespace tovrin::room::livekit

namespace tovrin::room::livekit {
namespace {

// The records of one RTP stream of a snapshot: the stream itself, its codec, the reports the far
// side sent on it, and what carries it.
QList<RtcStats> streamStats(const QList<RtcStats>& all, const QString& type, const QString& mid) {
  QList<RtcStats> out;
  const RtcStats* stream = nullptr;
  for (const RtcStats& s : all) {
    if (s.type == type && s.fields.value("mid").toString() == mid) {
      stream = &s;
      break;
    }
  }
  if (!stream) {
    return out;
  }
  out << *stream;
  const QVariant ssrc = stream->fields.value("ssrc");
  for (const RtcStats& s : all) {
    const bool report =
        (s.type == "remote-inbound-rtp" || s.type == "remote-outbound-rtp") && s.fields.value("ssrc") == ssrc;
    const bool codec = s.type == "codec" && s.id == stream->fields.value("codecId").toString();
    const bool path = s.type == "candidate-pair" || s.type == "local-candidate" || s.type == "remote-candidate" ||
                      s.type == "transport";
    if (report || codec || path) {
      out << s;
    }
  }
  return out;
}

}  // namespace

void LiveKitLink::refreshStats() {
  if (statsPending_ > 0 || (!publisher_ && !subscriber_)) {
    return;
  }
  statsAskedMs_ = QDateTime::currentMSecsSinceEpoch();
  for (auto [pc, into] :
       {std::pair{publisher_.get(), &publisherStats_}, std::pair{subscriber_.get(), &subscriberStats_}}) {
    if (!pc) {
      continue;
    }
    ++statsPending_;
    // The connection never calls back once it is gone, and the link outlives its connections.
    pc->getStats([this, into](QList<RtcStats> stats) {
      --statsPending_;
      *into = std::move(stats);
    });
  }
}

QList<RtcStats> LiveKitLink::mediaStats(const QString& trackSid) {
  constexpr qint64 kStaleMs = 250;
  if (QDateTime::currentMSecsSinceEpoch() - statsAskedMs_ > kStaleMs) {
    refreshStats();  // for the next reader; this one gets the snapshot there is
  }
  const auto id = trackIds_.find(trackSid);
  if (id == trackIds_.end()) {
    return {};
  }
  if (const QString sendTrack = sendTrackOf_.value(*id); !sendTrack.isEmpty() && publisher_) {
    return streamStats(publisherStats_, QStringLiteral("outbound-rtp"), publisher_->midOf(sendTrack));
  }
  for (auto it = sidOfMid_.cbegin(); it != sidOfMid_.cend(); ++it) {
    if (it.value() == trackSid) {
      if (QList<RtcStats> found = streamStats(subscriberStats_, QStringLiteral("inbound-rtp"), it.key());
          !found.isEmpty()) {
        return found;
      }
    }
  }
  return {};
}

}  // namespace tovrin::room::livekit
