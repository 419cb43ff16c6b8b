#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "room/audio/audio_engine.h"
#include "room/client/room.h"

namespace tovrin::room::audio {

/// Ties the audio engine to a voice room: publishes the microphone (48 kHz mono Opus, 10 ms
/// frames, voice mode, DTX) and plays every subscribed microphone track of the others through
/// the engine's mixer at the participant's volume. Lives on the room's thread.
class RoomAudio : public QObject {
  Q_OBJECT
 public:
  RoomAudio(Room* room, AudioEngine* engine, QObject* parent = nullptr);
  ~RoomAudio() override;

  /// Publishes the microphone, muted as asked; capture runs either way.
  QCoro::Task<PublishResult> publishMicrophone(bool muted);
  /// Mutes or unmutes the published microphone without stopping capture.
  void setMicEnabled(bool on);
  QString microphoneSid() const { return micSid_; }

  /// Linear, 0..10; absent means 1. Applies to every microphone track of that participant.
  void setVolume(const QString& identity, double volume);
  /// The received voice of a participant, as played; none while nothing of it is subscribed.
  std::optional<ReceiveLevels> levels(const QString& identity) const;

 signals:
  /// A stream moved to another device (queued from the sound server's thread).
  void deviceMoved(tovrin::room::audio::DeviceMoved moved);

 private:
  struct Track {
    QString identity;
    int slot = -1;
    QMetaObject::Connection feed;
  };
  void subscribed(RemoteTrackPublication* publication, RemoteParticipant* participant);
  void dropTrack(const QString& sid);

  QPointer<Room> room_;
  AudioEngine* engine_;
  std::shared_ptr<AudioSource> source_;
  QString micSid_;
  QHash<QString, Track> tracks_;  // by track sid
  QHash<QString, double> volumes_;
};

}  // namespace tovrin::room::audio

Q_DECLARE_METATYPE(tovrin::room::audio::DeviceMoved)
