#include "room/livekit/livekit_link.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QWebSocket>

#include <algorithm>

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

DisconnectReason reasonOf(lk::DisconnectReason r) {
  const int n = static_cast<int>(r);
  return n >= 1 && n <= 7 ? static_cast<DisconnectReason>(n) : DisconnectReason::Unknown;
}

}  // namespace

LiveKitLink::LiveKitLink(Events events, bool autoSubscribe)
    : events_(std::move(events)), autoSubscribe_(autoSubscribe) {
  signal_.onResponse = [this](const lk::SignalResponse& r) { handle(r); };
  signal_.onTimeout = [] { qCWarning(lcLink) << "the signalling server stopped answering; the connection is dropped"; };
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
  info.codec = codecOf(t.mime_type(), info.kind);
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
      if (events_.resumed) {
        events_.resumed();
      }
      break;
    case lk::SignalResponse::kUpdate:
      onUpdate(r.update());
      break;
    case lk::SignalResponse::kTrackPublished: {
      const auto& p = r.track_published();
      emitNow(control::Published{text(p.cid()), trackOf(p.track(), identity_)});
      break;
    }
    case lk::SignalResponse::kRequestResponse: {
      const auto& rr = r.request_response();
      if (rr.reason() != lk::RequestResponse::OK && rr.has_add_track()) {
        emitNow(control::PublishFailed{text(rr.add_track().cid()), rr.message().empty()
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
          qCDebug(lcLink) << "connection quality" << static_cast<int>(u.quality()) << u.score();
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
  emitNow(out);
}

void LiveKitLink::onUpdate(const lk::ParticipantUpdate& update) {
  for (const auto& p : update.participants()) {
    const QString sid = text(p.sid());
    const QString identity = text(p.identity());
    if (sid == signal_.participantSid() || identity == identity_) {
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
  QMetaObject::invokeMethod(
      &signal_,
      [socket = socket_] {
        if (socket) {
          socket->abort();
        }
      },
      Qt::QueuedConnection);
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
          auto* add = request.mutable_add_track();
          add->set_cid(m.cid.toStdString());
          add->set_name(m.name.toStdString());
          add->set_type(m.kind == TrackKind::Video ? lk::VIDEO : lk::AUDIO);
          add->set_source(lkSource(m.source));
          add->set_width(static_cast<std::uint32_t>(std::max(0, m.width)));
          add->set_height(static_cast<std::uint32_t>(std::max(0, m.height)));
          add->set_disable_red(true);
          signal_.send(request);
        } else if constexpr (std::is_same_v<T, control::Unpublish>) {
          emitLater(control::Unpublished{m.track, true});
        } else if constexpr (std::is_same_v<T, control::Mute>) {
          request.mutable_mute()->set_sid(m.track.toStdString());
          request.mutable_mute()->set_muted(m.muted);
          signal_.send(request);
        } else if constexpr (std::is_same_v<T, control::Subscribe>) {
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
          if (m.reliable) {
            emitLater(control::DataAck{m.cid, false});
          }
        } else if constexpr (std::is_same_v<T, control::Leave>) {
          request.mutable_leave()->set_reason(lk::CLIENT_INITIATED);
          request.mutable_leave()->set_action(lk::LeaveRequest::DISCONNECT);
          signal_.send(request);
        } else {
          static_assert(std::is_same_v<T, control::KeyframeRequest>);
        }
      },
      message);
}

qsizetype LiveKitLink::sendMedia(const MediaHeader&, const OutgoingMedia&) {
  return 0;
}

}  // namespace tovrin::room::livekit
