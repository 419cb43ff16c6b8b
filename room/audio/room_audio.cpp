/*
 * Joins a room's track signals to the engine's mixer: a subscribed microphone track gets a mixer
 * slot that its PCM frames feed, and the slot is closed when the track ends. In the other
 * direction, captured samples pass through the engine's sink into the source that the room
 * publishes. Open slots are kept by track sid but volumes by participant identity, so a volume
 * outlasts the tracks it was set for. The destructor still calls the engine, which must therefore
 * outlive this object.
 */
#include "room/audio/room_audio.h"

#include <QMetaObject>

#include <algorithm>

namespace tovrin::room::audio {

namespace {
constexpr int kVoiceBitrateBps = 32000;
constexpr int kOpusFrameMs = 10;

float clamp_volume(double v) {
  return v == v ? static_cast<float>(std::clamp(v, 0.0, 10.0)) : 1.0f;
}
}  // namespace

RoomAudio::RoomAudio(Room* room, AudioEngine* engine, QObject* parent) : QObject(parent), room_(room), engine_(engine) {
  qRegisterMetaType<DeviceMoved>();
  QObject::connect(room, &Room::trackSubscribed, this, &RoomAudio::subscribed);
  QObject::connect(room, &Room::trackUnsubscribed, this,
                   [this](RemoteTrackPublication* p, RemoteParticipant*) { dropTrack(p->sid()); });
  QObject::connect(room, &Room::trackUnpublished, this,
                   [this](RemoteTrackPublication* p, RemoteParticipant*) { dropTrack(p->sid()); });
  QObject::connect(room, &Room::participantDisconnected, this, [this](RemoteParticipant* p) {
    for (auto* pub : p->trackPublications()) {
      dropTrack(pub->sid());
    }
  });
  // A room that subscribed while it joined told of those tracks before this object was made.
  for (RemoteParticipant* p : room->remoteParticipants()) {
    for (RemoteTrackPublication* pub : p->trackPublications()) {
      if (pub->subscribed()) {
        subscribed(pub, p);
      }
    }
  }
  QPointer<RoomAudio> self(this);
  engine_->setMoveListener([self](const DeviceMoved& moved) {
    if (self) {
      // `moved` is copied because the queued call runs after the listener has returned.
      QMetaObject::invokeMethod(
          self.data(), [self, moved] { emit self->deviceMoved(moved); }, Qt::QueuedConnection);
    }
  });
}

RoomAudio::~RoomAudio() {
  engine_->setMoveListener(nullptr);
  engine_->setSink(nullptr);
  for (const auto& t : std::as_const(tracks_)) {
    engine_->mixer().close(t.slot);
  }
}

QCoro::Task<PublishResult> RoomAudio::publishMicrophone(bool muted) {
  if (!room_) {
    co_return PublishResult{QString(), QStringLiteral("no room")};
  }
  source_ = std::make_shared<AudioSource>(kSampleRate, 1, kVoiceBitrateBps, AudioSource::Application::Voip, true,
                                          kOpusFrameMs);
  engine_->setMuted(muted);
  // The sink shares ownership of the source and does not capture `this`, so a captured frame never
  // touches this object.
  engine_->setSink(
      [source = source_](const std::int16_t* samples, int count) { source->captureFrame(samples, count); });
  auto pending =
      room_->publishAudio(source_, {QStringLiteral("microphone"), TrackSource::Microphone, MediaCodec::Opus});
  // The call may end while the publication is under way: this object is then gone.
  QPointer<RoomAudio> self(this);
  const PublishResult result = co_await std::move(pending);
  if (!self) {
    co_return result;
  }
  if (result.error.isEmpty()) {
    micSid_ = result.sid;
    if (room_) {
      room_->setTrackMuted(micSid_, muted);
    }
  }
  co_return result;
}

void RoomAudio::setMicEnabled(bool on) {
  engine_->setMuted(!on);
  if (room_ && !micSid_.isEmpty()) {
    room_->setTrackMuted(micSid_, !on);
  }
}

// The volume is stored even with no track open; `subscribed` applies it later.
void RoomAudio::setVolume(const QString& identity, double volume) {
  const float v = clamp_volume(volume);
  volumes_.insert(identity, v);
  for (const auto& t : std::as_const(tracks_)) {
    if (t.identity == identity) {
      engine_->mixer().setVolume(t.slot, v);
    }
  }
}

std::optional<ReceiveLevels> RoomAudio::levels(const QString& identity) const {
  for (const auto& t : tracks_) {
    if (t.identity == identity) {
      return engine_->mixer().levels(t.slot);
    }
  }
  return std::nullopt;
}

void RoomAudio::subscribed(RemoteTrackPublication* publication, RemoteParticipant* participant) {
  if (publication->info().kind != TrackKind::Audio || publication->info().source != TrackSource::Microphone ||
      tracks_.contains(publication->sid())) {
    return;
  }
  const int slot = engine_->mixer().open();
  // With no slot free the track is not recorded, so it stays silent and `dropTrack` ignores it.
  if (slot < 0) {
    return;
  }
  // Set before the feed is connected, so the first frame already plays at this volume.
  engine_->mixer().setVolume(slot, static_cast<float>(volumes_.value(participant->identity(), 1.0)));
  Track t{participant->identity(), slot, {}};
  t.feed = QObject::connect(publication, &RemoteTrackPublication::pcmFrame, this, [this, slot](const PcmFrame& f) {
    engine_->mixer().feed(slot, f.samples.constData(), f.channels, f.samplesPerChannel, f.standIn);
  });
  tracks_.insert(publication->sid(), t);
}

// Unknown sids are ignored, since several signals can report the end of one track and some
// publications never got a slot.
void RoomAudio::dropTrack(const QString& sid) {
  const auto it = tracks_.find(sid);
  if (it == tracks_.end()) {
    return;
  }
  // Disconnected before the slot closes: slot numbers are reused, and a late frame could otherwise
  // play in another track's slot.
  QObject::disconnect(it->feed);
  engine_->mixer().close(it->slot);
  tracks_.erase(it);
}

}  // namespace tovrin::room::audio
