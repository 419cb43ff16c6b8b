#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QVector>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/media_types.h"
#include "room/client/local_participant.h"
#include "room/client/remote_participant.h"
#include "room/client/remote_track_publication.h"
#include "room/client/reply.h"
#include "room/client/room_connection.h"
#include "room/client/room_link.h"
#include "room/client/room_stats.h"
#include "room/client/sources.h"
#include "room/codec/video_codec_factory.h"
#include "room/control.h"
#include "room/ice_server.h"
#include "room/rtc_stats.h"
#include "room/wire.h"

class QWebSocket;

namespace tovrin::room {

struct RoomOptions {
  bool autoSubscribe = true;
  bool adaptiveStream = false;
  bool dynacast = false;
  /// Kept for the shape of a real room client; this transport has no ICE.
  QList<IceServer> iceServers;
  bool relayOnly = false;
  int connectTimeoutMs = 20000;
  /// Attempts to come back after the connection drops, and the pause between them.
  int reconnectAttempts = 10;
  int reconnectDelayMs = 500;
  /// Makes the connection of every (re)connect; a plain one when empty.
  RoomConnectionFactory connectionFactory;
};

/// A room connection: participants, tracks, data messages and statistics. Lives on one thread
/// (the owner's event loop); signals come from that loop, never inside the call that caused them.
class Room : public QObject {
  Q_OBJECT
 public:
  explicit Room(QObject* parent = nullptr);
  ~Room() override;

  /// Makes ready, off the calling thread, what the first join on a LiveKit server would otherwise
  /// wait about 0.3 s for (the process's DTLS certificate); webrtcbin's plug-ins then load as a
  /// room is dialled. For a signed-in program whose community names a LiveKit server; later
  /// calls do nothing.
  static void prepareMedia();

  /// Connects with the URL's "/rtc" endpoint (added when the URL has no path). The error text on
  /// failure (with the token replaced by "<token>"), empty on success.
  QCoro::Task<QString> connect(QString url, QString token, RoomOptions options = {});
  /// Leaves the room: reason ClientInitiated. Safe to call at any time.
  void disconnect();

  ConnectionState state() const { return state_; }
  QString name() const { return roomName_; }
  QString localIdentity() const { return identity_; }
  QString localSid() const { return sid_; }
  QList<RemoteParticipant*> remoteParticipants() const { return remotes_.values(); }
  RemoteParticipant* remoteParticipant(const QString& identity) const { return remotes_.value(identity); }
  QStringList activeSpeakers() const { return speakers_; }

  // The local participant's operations. `onStop` runs once when the room lets go of the track:
  // its publish failed, it was unpublished, the room left or ended, or the room was destroyed.
  // The capture behind the track stops there, so a dropped room leaves no device open.
  QCoro::Task<PublishResult> publishVideo(std::shared_ptr<EncodedVideoSource> source, TrackPublishOptions options,
                                          std::function<void()> onStop = {});
  QCoro::Task<PublishResult> publishAudio(std::shared_ptr<AudioSource> source, TrackPublishOptions options,
                                          std::function<void()> onStop = {});
  /// Empty on success, else the error text.
  QCoro::Task<QString> unpublishTrack(QString sid);
  void setTrackMuted(const QString& sid, bool muted);
  /// Reliable messages wait for the server's receipt; lossy ones only for the write. Empty
  /// `destinations` means everyone else in the room.
  QCoro::Task<QString> publishData(QByteArray payload, QString topic, bool reliable, QStringList destinations = {});
  /// Whether data messages can go both ways: over LiveKit a message sent to us before our
  /// receiving channel is open is lost, and one of ours waits for our sending channel.
  /// `dataOpen` tells when it becomes so.
  bool isDataOpen() const;
  /// Bytes of our data messages handed over but not yet on the wire; a leave drops them.
  qint64 dataBuffered() const;

  /// Statistics of one track (local or remote), plus the room's candidate pair and transport.
  QList<RtcStats> stats(const QString& trackSid) const;
  /// Round-trip time to the server in seconds; 0 before the first answer.
  double roundTripSeconds() const { return rttS_; }

 signals:
  void participantConnected(tovrin::room::RemoteParticipant* participant);
  void participantDisconnected(tovrin::room::RemoteParticipant* participant);
  void trackPublished(tovrin::room::RemoteTrackPublication* publication, tovrin::room::RemoteParticipant* participant);
  void trackUnpublished(tovrin::room::RemoteTrackPublication* publication,
                        tovrin::room::RemoteParticipant* participant);
  void trackSubscribed(tovrin::room::RemoteTrackPublication* publication, tovrin::room::RemoteParticipant* participant);
  void trackUnsubscribed(tovrin::room::RemoteTrackPublication* publication,
                         tovrin::room::RemoteParticipant* participant);
  void trackMuted(tovrin::room::RemoteTrackPublication* publication, bool muted);
  /// The server refused to subscribe (or unsubscribe) the track; `error` is its reason.
  void subscriptionFailed(tovrin::room::RemoteTrackPublication* publication, const QString& error);
  void activeSpeakersChanged(const QStringList& identities);
  void dataReceived(const QByteArray& payload, const QString& topic, const QString& fromIdentity);
  void reconnecting();
  void reconnected();
  void disconnected(tovrin::room::DisconnectReason reason);
  void dataOpen();

 private:
  friend class RemoteTrackPublication;
  QCoro::Task<QString> open(bool resume = false);
  void onSocketText(const QString& text);
  void onSocketBinary(const QByteArray& frame);
  void makeLink(RoomLink::Kind kind);
  void onServerMessage(const control::ServerMessage& message);
  void onMessage(const control::Join& m);
  void onMessage(const control::Refused& m);
  void onMessage(const control::Pong& m);
  void onMessage(const control::Published& m);
  void onMessage(const control::PublishFailed& m);
  void onMessage(const control::Unpublished& m);
  void onMessage(const control::ParticipantJoined& m);
  void onMessage(const control::ParticipantLeft& m);
  void onMessage(const control::TrackPublished& m);
  void onMessage(const control::TrackUnpublished& m);
  void onMessage(const control::TrackMuted& m);
  void onMessage(const control::Subscription& m);
  void onMessage(const control::Speakers& m);
  void onMessage(const control::ReceivedData& m);
  void onMessage(const control::DataAck& m);
  void onMessage(const control::KeyframeRequest& m);
  void onMessage(const control::TargetBitrate& m);
  void onMessage(const control::Leave& m);
  void onMedia(const QByteArray& frame);
  void onSocketGone();
  void syncParticipants(const QList<ParticipantInfo>& list, bool announce);
  void addTrack(RemoteParticipant* owner, const TrackInfo& info, bool announce);
  void removeParticipant(const QString& identity);
  void sendControl(const control::ClientMessage& message);
  void releaseConnection();
  void endWith(DisconnectReason reason);
  QCoro::Task<> reconnectLoop();

  // The process's media engine's decoders (null: units go up as they came).
  std::shared_ptr<VideoDecoderFactory> decoders_;
  std::unique_ptr<RoomConnection> connection_;
  // What the server at the address speaks, learnt from its first answer; kept while the room stays.
  std::unique_ptr<RoomLink> link_;
  QPointer<QWebSocket> socket_;  // the connection's, while there is one
  ConnectionState state_ = ConnectionState::Disconnected;
  QUrl url_;
  QString token_;
  RoomOptions options_;
  QString roomName_;
  QString identity_;
  QString sid_;
  QHash<QString, RemoteParticipant*> remotes_;
  QHash<std::uint32_t, RemoteTrackPublication*> remoteById_;
  std::optional<Reply<QString>> pendingJoin_;
  // Ours: what we publish and send. Made before any connection and gone after the last.
  std::unique_ptr<LocalParticipant> local_;
  RoomStats stats_;
  QStringList speakers_;
  QTimer pinger_;
  double rttS_ = 0;
  quint64 generation_ = 0;
  bool leaving_ = false;
  // The last open continued the server's session instead of joining afresh.
  bool resumed_ = false;
};

}  // namespace tovrin::room
