#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "room/client/reply.h"
#include "room/client/room_link.h"
#include "room/client/sources.h"
#include "room/control.h"
#include "room/wire.h"

class QObject;

namespace tovrin::room {

struct TrackPublishOptions {
  QString name;
  TrackSource source = TrackSource::Unknown;
  MediaCodec codec = MediaCodec::Opus;
  qint64 maxBitrateBps = 0;
  double maxFramerate = 0;
  bool simulcast = false;
};

struct PublishResult {
  QString sid;    // empty on failure
  QString error;  // empty on success
};

/// The room's own participant: its tracks (published, being published, muted), the units they
/// send, and its data messages with the server's receipts. The room checks that it is connected
/// before it asks for any of these. Lives on the room's thread.
class LocalParticipant {
 public:
  struct Track {
    QString cid;
    TrackInfo info;
    TrackPublishOptions options;
    std::shared_ptr<EncodedVideoSource> video;
    std::shared_ptr<AudioSource> audio;
    std::function<void()> onStop;
    std::uint32_t sequence = 0;
    // Layers above 0 count their own sequences, so a receiver of one layer sees no gaps.
    std::uint32_t layerSequence[4] = {0, 0, 0, 0};
    quint64 bytes = 0;
    quint64 packets = 0;
    quint64 frames = 0;
  };

  struct Wire {
    std::function<void(const control::ClientMessage&)> send;
    /// The link units go out on; null while the room is not connected.
    std::function<RoomLink*()> mediaLink;
  };

  /// `context` is the room: the sources deliver their units on its thread.
  LocalParticipant(QObject* context, Wire wire);
  ~LocalParticipant();
  LocalParticipant(const LocalParticipant&) = delete;
  LocalParticipant& operator=(const LocalParticipant&) = delete;

  QCoro::Task<PublishResult> publish(std::shared_ptr<Track> track);
  /// Our tracks got new ids from the server after a rejoin: each is published again.
  void republish();
  QCoro::Task<QString> unpublish(QString sid, bool connected);
  void setMuted(const QString& sid, bool muted);
  QCoro::Task<QString> publishData(QByteArray payload, QString topic, bool reliable, QStringList destinations);

  void onPublished(const control::Published& m);
  void onPublishFailed(const control::PublishFailed& m);
  void onUnpublished(const control::Unpublished& m);
  void onDataAck(const control::DataAck& m);
  void onKeyframeRequest(const control::KeyframeRequest& m);
  void onTargetBitrate(const control::TargetBitrate& m);
  /// Each microphone's encoder learns the loss the far side last reported on its stream.
  void followReceiverLoss();

  /// Whoever waits for a publish, an unpublish or a data receipt gets `why`.
  void failPending(const QString& why);
  /// Lets go of every track: their sources stop and they are forgotten.
  void stopAll();

  const Track* track(const QString& sid) const { return bySid_.value(sid).get(); }
  /// Bytes of our units on the wire, headers included.
  quint64 bytesSent() const { return bytesSent_; }
  /// The server's latest target for what we upload.
  qint64 targetBitrate() const { return targetBps_; }

 private:
  static void stop(Track& track);
  void attach(const std::shared_ptr<Track>& track);
  void sendMedia(Track& track, OutgoingMedia media);
  QString nextCid();

  QObject* context_;
  Wire wire_;
  QHash<QString, std::shared_ptr<Track>> bySid_;
  QList<std::shared_ptr<Track>> pending_;
  QHash<QString, Reply<PublishResult>> pendingPublish_;
  QHash<QString, Reply<QString>> pendingAcks_;
  QHash<QString, Reply<QString>> pendingUnpublish_;
  qint64 targetBps_ = 0;
  quint64 bytesSent_ = 0;
  quint64 cid_ = 1;
};

}  // namespace tovrin::room
