/*
 * Keeps the own tracks and matches requests to the server with their answers. publish files a
 * track under a cid and waits; onPublished moves it to bySid_ under the server's sid and attaches
 * its source, whose units then run through sendMedia to the link. Unpublishing and reliable data
 * wait in the same way, each in a hash of replies that the matching handler or failPending
 * empties. A reply is stored before its message is sent, so even an immediate answer finds it.
 */
#include "room/client/local_participant.h"

#include <algorithm>
#include <utility>

namespace tovrin::room {

LocalParticipant::LocalParticipant(QObject* context, Wire wire) : context_(context), wire_(std::move(wire)) {}

// Both calls are needed: stopAll answers no waiter, and failPending stops no source.
LocalParticipant::~LocalParticipant() {
  stopAll();
  failPending(QStringLiteral("the room is gone"));
}

void LocalParticipant::stop(Track& track) {
  if (track.video)
    track.video->sink().detach();
  if (track.audio)
    track.audio->sink().detach();
  // The callback is emptied before it runs, so it runs at most once, even if it leads back here.
  if (auto stop = std::exchange(track.onStop, {}))
    stop();
}

// The onStop callbacks run while the containers are being walked, so they must not publish or
// unpublish here.
void LocalParticipant::stopAll() {
  for (auto& t : bySid_)
    stop(*t);
  for (auto& t : pending_)
    stop(*t);
  bySid_.clear();
  pending_.clear();
}

void LocalParticipant::failPending(const QString& why) {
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

// Publishes and data messages share this counter, giving "c1", "c2" and so on. No cid is reused,
// so a late answer to an old request cannot match a newer one.
QString LocalParticipant::nextCid() {
  return QStringLiteral("c%1").arg(cid_++);
}

QCoro::Task<PublishResult> LocalParticipant::publish(std::shared_ptr<Track> track) {
  if ((track->info.kind == TrackKind::Video && !track->video) ||
      (track->info.kind == TrackKind::Audio && (!track->audio || !track->audio->valid()))) {
    co_return PublishResult{QString(), QStringLiteral("no source to publish")};
  }
  track->cid = nextCid();
  // Answered even when the room is left and deleted before the answer is handed on.
  auto reply = Reply<PublishResult>::handingOn();
  pendingPublish_.insert(track->cid, reply);
  pending_.append(track);
  wire_.send(control::Publish{track->cid, track->info.kind, track->options.source, track->options.name,
                              track->options.codec, track->info.width, track->info.height});
  co_return co_await reply;
}

// Detaches the sinks without calling onStop, so the camera or microphone keeps running. Tracks
// return to bySid_ as their new answers arrive. The returned tasks can be dropped, since a QCoro
// task starts at once and has sent its request before it first suspends.
void LocalParticipant::republish() {
  auto tracks = bySid_.values();
  bySid_.clear();
  for (const auto& t : tracks) {
    if (t->video)
      t->video->sink().detach();
    if (t->audio)
      t->audio->sink().detach();
    publish(t);
  }
}

void LocalParticipant::attach(const std::shared_ptr<Track>& track) {
  // The track owns the source whose sink holds this callback, so a shared pointer here would keep
  // the track alive in a cycle.
  std::weak_ptr<Track> weak = track;
  auto deliver = [this, weak](OutgoingMedia media) {
    // Drops units still queued when the track was unpublished, or taken out to be published again.
    if (auto t = weak.lock(); t && bySid_.value(t->info.sid) == t) {
      sendMedia(*t, std::move(media));
    }
  };
  if (track->video) {
    track->video->sink().attach(context_, deliver);
  } else if (track->audio) {
    track->audio->sink().attach(context_, deliver);
  }
}

void LocalParticipant::followReceiverLoss() {
  RoomLink* link = wire_.mediaLink();
  if (!link) {
    return;
  }
  for (const auto& t : std::as_const(bySid_)) {
    if (!t->audio) {
      continue;
    }
    for (const RtcStats& s : link->mediaStats(t->info.sid)) {
      if (s.type == QLatin1String("remote-inbound-rtp") && s.fields.contains(QStringLiteral("fractionLost"))) {
        // A rise counts at once, a fall by one point: at an expected 10, a reported fraction of
        // 0.02 gives max(2, 9) = 9, while 0.15 gives 15.
        const int reported = qRound(100 * s.fields.value(QStringLiteral("fractionLost")).toDouble());
        // Down a point a report, so one clean report does not take the copies away at once.
        t->audio->setExpectedLossPercent(std::max(reported, t->audio->expectedLossPercent() - 1));
      }
    }
  }
}

void LocalParticipant::sendMedia(Track& track, OutgoingMedia media) {
  RoomLink* link = wire_.mediaLink();
  if (!link || track.info.muted) {
    return;
  }
  MediaHeader h;
  h.kind = track.info.kind;
  h.codec = track.info.kind == TrackKind::Video ? track.options.codec : MediaCodec::Opus;
  h.flags = media.keyframe ? kFlagKeyframe : 0;
  h.level = media.level;
  h.track = track.info.id;
  // Keeps the index within the four entries of layerSequence; a layer of 5 would be sent as 3.
  h.layer = std::min<std::uint8_t>(media.layer, 3);
  // Muted or unlinked units returned earlier and took no number, so muting leaves no gap. A unit
  // the link fails to send does use one up, and receivers see that as a loss.
  h.sequence = h.layer == 0 ? track.sequence++ : track.layerSequence[h.layer]++;
  h.timestamp = media.timestamp;
  const qsizetype size = link->sendMedia(h, media);
  if (size <= 0) {
    return;
  }
  bytesSent_ += static_cast<quint64>(size);
  // Payload only, whereas bytesSent_ above adds the full size the link reported.
  track.bytes += media.shared ? media.shared->size() : static_cast<std::size_t>(media.payload.size());
  ++track.packets;
  ++track.frames;
}

// The track leaves bySid_ and its source stops before the server is asked, and this happens even
// when not connected. An empty result means success.
QCoro::Task<QString> LocalParticipant::unpublish(QString sid, bool connected) {
  auto track = bySid_.take(sid);
  if (!track) {
    co_return QStringLiteral("no such track");
  }
  stop(*track);
  if (!connected) {
    co_return QStringLiteral("not connected to the room");
  }
  auto reply = Reply<QString>::handingOn();
  pendingUnpublish_.insert(sid, reply);
  wire_.send(control::Unpublish{sid});
  co_return co_await reply;
}

// Takes effect in sendMedia at once, without waiting for the server; an unknown sid is ignored.
void LocalParticipant::setMuted(const QString& sid, bool muted) {
  if (auto t = bySid_.value(sid)) {
    t->info.muted = muted;
    wire_.send(control::Mute{sid, muted});
  }
}

QCoro::Task<QString> LocalParticipant::publishData(QByteArray payload, QString topic, bool reliable,
                                                   QStringList destinations) {
  if (payload.size() > kMaxDataPayload) {
    co_return QStringLiteral("the data message is too large");
  }
  const QString cid = nextCid();
  auto reply = Reply<QString>::handingOn();
  if (reliable) {
    pendingAcks_.insert(cid, reply);
  }
  wire_.send(control::SendData{cid, topic, reliable, destinations, payload});
  // Without a receipt to wait for, an empty result says only that the message was handed to the
  // wire, not that it arrived.
  if (!reliable) {
    co_return QString();
  }
  co_return co_await reply;
}

void LocalParticipant::onDataAck(const control::DataAck& m) {
  if (auto it = pendingAcks_.find(m.cid); it != pendingAcks_.end()) {
    it->set(m.ok ? QString() : QStringLiteral("the data message was refused"));
    pendingAcks_.erase(it);
  }
}

// An answer whose cid nobody waits for any more, as after failPending, is ignored.
void LocalParticipant::onPublished(const control::Published& m) {
  auto it = pendingPublish_.find(m.cid);
  if (it == pendingPublish_.end()) {
    return;
  }
  it->set(PublishResult{m.track.sid, QString()});
  pendingPublish_.erase(it);
  // The track itself is recorded here, from the same message publish() waits for.
  for (auto& t : pending_) {
    if (t->cid == m.cid) {
      t->info = m.track;
      bySid_.insert(m.track.sid, t);
      // Must follow the insert, because the delivery callback drops units of tracks it does not
      // find in bySid_.
      attach(t);
    }
  }
  pending_.removeIf([&](const auto& t) { return t->cid == m.cid; });
}

// A refused track is stopped as well as forgotten, so its onStop runs; for the camera that closes
// the device.
void LocalParticipant::onPublishFailed(const control::PublishFailed& m) {
  auto it = pendingPublish_.find(m.cid);
  if (it == pendingPublish_.end()) {
    return;
  }
  it->set(PublishResult{QString(), m.message});
  pendingPublish_.erase(it);
  for (auto& t : pending_) {
    if (t->cid == m.cid)
      stop(*t);
  }
  pending_.removeIf([&](const auto& t) { return t->cid == m.cid; });
}

// unpublish has already removed the track, so only the waiter is answered here.
void LocalParticipant::onUnpublished(const control::Unpublished& m) {
  if (auto it = pendingUnpublish_.find(m.track); it != pendingUnpublish_.end()) {
    it->set(m.ok ? QString() : QStringLiteral("no such track"));
    pendingUnpublish_.erase(it);
  }
}

// Only marks the request on the source; a camera acts on it at the next picture it encodes.
void LocalParticipant::onKeyframeRequest(const control::KeyframeRequest& m) {
  if (auto t = bySid_.value(m.track); t && t->video) {
    t->video->requestKeyframe();
  }
}

void LocalParticipant::onTargetBitrate(const control::TargetBitrate& m) {
  // Kept even if the message names no video track of ours, since targetBitrate reports the latest
  // value either way.
  targetBps_ = m.bps;
  if (auto t = bySid_.value(m.track); t && t->video) {
    t->video->setTargetBitrate(targetBps_);
  }
}

}  // namespace tovrin::room
