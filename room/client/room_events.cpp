/*
 * Applies each server message to the room's state, then emits a signal or answers the call waiting
 * for it. The variant's type picks the onMessage overload. A remote track is held twice, in its
 * owner's tracks_ by sid and in remoteById_ by media id, so adding or removing one has to touch
 * both maps. Answers to local requests are matched by cid or track sid, handed to the stored reply
 * and erased, so a repeated answer finds nothing.
 */
#include "room/client/room.h"

#include <QSet>
#include <QWebSocket>

#include <variant>

#include "room/client/monotonic.h"
#include "room/token.h"

// What the room server tells the client: who is there, their tracks, speakers, data, receipts.
namespace tovrin::room {

void Room::onServerMessage(const control::ServerMessage& message) {
  std::visit([this](const auto& m) { onMessage(m); }, message);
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
    // keys() returns a separate list, so removeParticipant can take entries out of remotes_ while
    // this loop runs.
    for (const QString& identity : remotes_.keys()) {
      if (!present.contains(identity)) {
        removeParticipant(identity);
      }
    }
    for (auto* pub : remoteById_) {
      // A wish the server had not yet confirmed counts as much as a running subscription. Media
      // state is reset before the request, which carries the layer chosen earlier.
      if (pub->subscribed_ || pub->wantSubscribed_) {
        pub->resetMedia();
        sendControl(control::Subscribe{pub->info_.sid, true, pub->layer_});
      }
    }
  }
  syncParticipants(m.participants, true);
  // The empty string means success. It is set last, when the participants and their tracks are
  // already in place.
  if (pendingJoin_) {
    pendingJoin_->set(QString());
  }
}

void Room::onMessage(const control::Refused& m) {
  if (pendingJoin_) {
    // The server's text goes through redact_token with the room's token before it becomes the
    // caller's error.
    pendingJoin_->set(QStringLiteral("refused: ") + redact_token(m.message, token_));
  }
}

void Room::onMessage(const control::Pong& m) {
  // The timestamp has to come from the same monotonic clock in microseconds: a difference of 45000
  // gives 0.045 s.
  rttS_ = static_cast<double>(monotonic_us() - m.ts) / 1e6;
}

void Room::onMessage(const control::ParticipantJoined& m) {
  syncParticipants({m.participant}, true);
}

void Room::onMessage(const control::ParticipantLeft& m) {
  removeParticipant(m.identity);
}

void Room::onMessage(const control::TrackPublished& m) {
  // A track whose participant is not in remotes_ is dropped; that includes our own, since
  // syncParticipants skips our identity.
  if (RemoteParticipant* owner = remotes_.value(m.track.participant)) {
    addTrack(owner, m.track, true);
  }
}

void Room::onMessage(const control::TrackUnpublished& m) {
  RemoteParticipant* owner = remotes_.value(m.participant);
  // take() removes the owner's entry at once; an unknown participant or track gives null and the
  // message has no effect.
  RemoteTrackPublication* pub = owner ? owner->tracks_.take(m.track) : nullptr;
  if (pub) {
    remoteById_.remove(pub->info_.id);
    if (pub->subscribed_) {
      // Cleared before the signal, so slots already see the track as unsubscribed. Unsubscribed
      // comes before unpublished, and deleteLater keeps the object valid for slots called
      // directly.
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
      // On an error the wish falls back to what is really in force, so a failed request is not
      // repeated at the next reconnect as if still wanted.
      pub->wantSubscribed_ = pub->subscribed_;
      emit subscriptionFailed(pub, m.error);
      return;
    }
    // Only a change is reported; a confirmation of the state already held emits nothing.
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
  // The comparison includes order, so the same speakers in a new order count as a change.
  if (list != speakers_) {
    speakers_ = list;
    emit activeSpeakersChanged(list);
  }
}

void Room::onMessage(const control::ReceivedData& m) {
  emit dataReceived(m.payload, m.topic, m.from);
}

void Room::onMessage(const control::DataAck& m) {
  // Only reliable messages have an entry here; an acknowledgement with another cid is ignored.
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
      // The entry must exist before attach: the callback installed there forwards a unit only
      // while localBySid_ holds this track under its sid.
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
  // The track was never attached to its source, so it is stopped here and then dropped from the
  // pending list.
  for (auto& t : pendingLocal_) {
    if (t->cid == m.cid)
      stopLocal(*t);
  }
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
  // Kept for the room even when the named track is unknown or has no video source.
  targetBps_ = m.bps;
  if (auto t = localBySid_.value(m.track); t && t->video) {
    t->video->setTargetBitrate(targetBps_);
  }
}

void Room::onMessage(const control::Leave& m) {
  const int reason = m.reason.value_or(0);
  leaving_ = true;
  releaseConnection();
  // Only 1 to 7 are cast to the enum; a missing reason counts as 0 and, like 8, becomes Unknown.
  endWith(reason >= 1 && reason <= 7 ? static_cast<DisconnectReason>(reason) : DisconnectReason::Unknown);
}

// Adds what the list has and the room lacks, so a repeated list changes nothing. People absent
// from the list stay; dropping them is left to the callers.
void Room::syncParticipants(const QList<ParticipantInfo>& list, bool announce) {
  for (const auto& p : list) {
    if (p.identity.isEmpty() || p.identity == identity_) {
      continue;
    }
    RemoteParticipant* rp = remotes_.value(p.identity);
    // The old entry goes first, with its signals, so listeners see a departure before the new
    // arrival.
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
  // Subscribing follows the announcement, so listeners hear of the track before its subscription
  // is requested.
  if (options_.autoSubscribe) {
    pub->setSubscribed(true);
  }
}

void Room::removeParticipant(const QString& identity) {
  // Taken out of the map before any signal, so a slot that looks up this identity no longer finds
  // it. Tracks are reported first, the participant last, and deletion is deferred past these
  // signals.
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
