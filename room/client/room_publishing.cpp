/*
 * Publishes local sources, sends their media, and issues unpublish, mute and data requests. Both
 * publish entry points build a LocalTrack and hand it to publish, which files a reply and the
 * pending track under one cid and waits. The server's confirmation moves the track to localBySid_
 * and calls attach, after which units from the source pass through sendMedia to the link. In the
 * results, an empty error string means success.
 */
#include "room/client/room.h"

#include <QWebSocket>

#include <algorithm>

// The local participant's side: publishing tracks, sending their media and data messages.
namespace tovrin::room {

QCoro::Task<PublishResult> Room::publishVideo(std::shared_ptr<EncodedVideoSource> source, TrackPublishOptions options,
                                              std::function<void()> onStop) {
  auto t = std::make_shared<LocalTrack>();
  t->onStop = std::move(onStop);
  t->options = std::move(options);
  t->info.kind = TrackKind::Video;
  // A null source is tolerated here with size 0; publish refuses it with an error.
  t->info.width = source ? source->width() : 0;
  t->info.height = source ? source->height() : 0;
  t->video = std::move(source);
  auto pending = publish(t);  // started here, so no argument outlives the suspension
  co_return co_await std::move(pending);
}

QCoro::Task<PublishResult> Room::publishAudio(std::shared_ptr<AudioSource> source, TrackPublishOptions options,
                                              std::function<void()> onStop) {
  auto t = std::make_shared<LocalTrack>();
  t->onStop = std::move(onStop);
  t->options = std::move(options);
  // Audio is always sent as Opus, whatever codec the caller's options name.
  t->options.codec = MediaCodec::Opus;
  t->info.kind = TrackKind::Audio;
  t->audio = std::move(source);
  auto pending = publish(t);  // started here, so no argument outlives the suspension
  co_return co_await std::move(pending);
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
  // Answered even when the room is left and deleted before the answer is handed on.
  auto reply = Reply<PublishResult>::handingOn();
  // Reply and track are both filed before the request goes out, so the answer finds them by cid.
  pendingPublish_.insert(track->cid, reply);
  pendingLocal_.append(track);
  sendControl(control::Publish{track->cid, track->info.kind, track->options.source, track->options.name,
                               track->options.codec, track->info.width, track->info.height});
  co_return co_await reply;
}

void Room::attach(const std::shared_ptr<LocalTrack>& track) {
  // A weak pointer keeps the source's callback from prolonging the track's life. Once the sid is
  // taken out of localBySid_, late units are dropped too.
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
  // Units dropped here use up no sequence number, so muting leaves no gap in the numbering.
  if (!link_ || state_ != ConnectionState::Connected || track.info.muted) {
    return;
  }
  MediaHeader h;
  h.kind = track.info.kind;
  h.codec = track.info.kind == TrackKind::Video ? track.options.codec : MediaCodec::Opus;
  h.flags = media.keyframe ? kFlagKeyframe : 0;
  h.level = media.level;
  h.track = track.info.id;
  // Layers above 3 are sent as 3: layer 5 becomes 3 and counts in layerSequence[3]. Layer 0 has
  // its own counter, so each layer's numbers run on independently.
  h.layer = std::min<std::uint8_t>(media.layer, 3);
  h.sequence = h.layer == 0 ? track.sequence++ : track.layerSequence[h.layer]++;
  h.timestamp = media.timestamp;
  const qsizetype size = link_->sendMedia(h, media);
  if (size <= 0) {
    return;
  }
  // The room's total takes the size the link reports, while the track's counts the payload alone,
  // from the shared buffer if there is one.
  bytesSent_ += static_cast<quint64>(size);
  track.bytes += media.shared ? media.shared->size() : static_cast<std::size_t>(media.payload.size());
  ++track.packets;
  ++track.frames;
}

QCoro::Task<QString> Room::unpublishTrack(QString sid) {
  // Taking the track first stops its media at once and makes a second call answer "no such track".
  // The local stop happens even when the room is not connected.
  auto track = localBySid_.take(sid);
  if (!track) {
    co_return QStringLiteral("no such track");
  }
  stopLocal(*track);
  if (state_ != ConnectionState::Connected) {
    co_return QStringLiteral("not connected to the room");
  }
  auto reply = Reply<QString>::handingOn();
  pendingUnpublish_.insert(sid, reply);
  sendControl(control::Unpublish{sid});
  co_return co_await reply;
}

void Room::setTrackMuted(const QString& sid, bool muted) {
  if (auto t = localBySid_.value(sid)) {
    // Set without waiting for the server, so sendMedia drops the very next unit.
    t->info.muted = muted;
    sendControl(control::Mute{sid, muted});
  }
}

QCoro::Task<QString> Room::publishData(QByteArray payload, QString topic, bool reliable, QStringList destinations) {
  if (state_ != ConnectionState::Connected || !socket_) {
    co_return QStringLiteral("not connected to the room");
  }
  // A payload of exactly kMaxDataPayload bytes still passes.
  if (payload.size() > kMaxDataPayload) {
    co_return QStringLiteral("the data message is too large");
  }
  const QString cid = nextCid();
  auto reply = Reply<QString>::handingOn();
  // Only a reliable message waits for an acknowledgement, and its reply is stored before sending.
  // An unreliable one reports success as soon as it is handed over.
  if (reliable) {
    pendingAcks_.insert(cid, reply);
  }
  sendControl(control::SendData{cid, topic, reliable, destinations, payload});
  if (!reliable) {
    co_return QString();
  }
  co_return co_await reply;
}

}  // namespace tovrin::room
