#pragma once

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

#include "room/client/room_link.h"
#include "room/livekit/signal_client.h"
#include "room/webrtc/peer_connection.h"

namespace tovrin::room::livekit {

/// A room on a LiveKit server: translates between LiveKit's signalling and the room's own control
/// messages. LiveKit names tracks by sid only; the link gives each a numeric id for the room's
/// media frames, kept for the whole stay so a rejoin routes media as before.
class LiveKitLink final : public RoomLink {
 public:
  LiveKitLink(Events events, bool autoSubscribe);
  ~LiveKitLink() override;

  /// Whether the first frame of a connection is LiveKit's: a join, or the answer to a resume.
  static bool answersLiveKit(const QByteArray& frame);

  Kind kind() const override { return Kind::LiveKit; }
  void attach(QWebSocket* socket) override;
  void onText(const QString&) override {}
  void onBinary(const QByteArray& frame) override;
  void send(const control::ClientMessage& message) override;
  qsizetype sendMedia(const MediaHeader& header, const OutgoingMedia& media) override;
  QList<QPair<QString, QString>> reconnectQuery(bool resume) const override;
  bool canResume() const override;
  bool dataOpen() const override;
  qint64 dataBuffered() const override;
  QList<RtcStats> mediaStats(const QString& trackSid) override;
  bool measuresMedia() const override { return true; }

  const SignalClient& signal() const { return signal_; }
  /// The two media connections of the current join; null before a join.
  const webrtc::PeerConnection* publisher() const { return publisher_.get(); }
  const webrtc::PeerConnection* subscriber() const { return subscriber_.get(); }

 private:
  void handle(const lk::SignalResponse& r);
  void onJoin(const lk::JoinResponse& join);
  void onUpdate(const lk::ParticipantUpdate& update);
  void onSpeakers(const lk::SpeakersChanged& changed);
  void onLeave(const lk::LeaveRequest& leave);
  TrackInfo trackOf(const lk::TrackInfo& t, const QString& identity);
  ParticipantInfo participantOf(const lk::ParticipantInfo& p);
  void emitLater(control::ServerMessage message);
  void emitNow(const control::ServerMessage& message);
  // Media.
  void dropMedia();
  void startMedia(const lk::JoinResponse& join);
  void onOffer(const lk::SessionDescription& offer);
  void answerNextOffer();
  void onAnswer(const lk::SessionDescription& answer);
  void onTrickle(const lk::TrickleRequest& trickle);
  void offerPublisher();
  void trickle(lk::SignalTarget target, const QString& mid, int index, const QString& candidate);
  void onAudio(const webrtc::AudioPacket& packet);
  void onVideo(const webrtc::VideoUnit& unit);
  bool takesLayer(const QString& sendTrack, const MediaHeader& header, QByteArrayView bytes);
  void rejoin(const char* why);
  void dropConnection();
  void sendData(const control::SendData& data);
  void onData(const QByteArray& bytes);
  void flushData();
  void checkDataOpen();
  void refreshStats();

  Events events_;
  bool autoSubscribe_;
  // Set while the room hears of a join whose media connections are not built yet.
  bool joining_ = false;
  bool leftInJoin_ = false;
  SignalClient signal_;
  QPointer<QWebSocket> socket_;
  QString identity_;
  // What the others publish, by participant sid, as the server last described it.
  QHash<QString, lk::ParticipantInfo> others_;
  QHash<QString, QString> identityBySid_;
  QHash<QString, std::uint32_t> trackIds_;
  std::uint32_t nextTrackId_ = 1;
  // Track sid → its video codec, as the server described the track.
  QHash<QString, MediaCodec> videoCodecOfTrack_;
  // Track sid → participant sid, for subscriptions.
  QHash<QString, QString> ownerOfTrack_;
  QHash<QString, float> speaking_;
  // Pings of the room, by the milliseconds sent, with the microseconds the room gave.
  QHash<qint64, qint64> pings_;
  // A leave asked for a resume or a fresh join: the connection drops and the room comes back.
  bool mayResume_ = true;
  // The server's grants to this participant, as its join or a later update gave them.
  bool mayNotSubscribe_ = false;
  // The number of this session's last reliable data message.
  quint32 reliableSequence_ = 0;
  // Set while a resume waits for its answer: a refusal there is a failed attempt, not an end.
  bool resuming_ = false;
  QString host_;
  std::unique_ptr<webrtc::PeerConnection> publisher_;
  std::unique_ptr<webrtc::PeerConnection> subscriber_;
  // One publisher offer in flight; a second wish waits for its answer.
  bool offering_ = false;
  bool dataOpenTold_ = false;
  bool offerAgain_ = false;
  // The server's subscriber offers, answered in order, one at a time.
  QList<lk::SessionDescription> offers_;
  bool answering_ = false;
  // Subscriber mid → track sid, from the server's offers and the received tracks' msid.
  QHash<QString, QString> sidOfMid_;
  // Subscriber mids our answers took as receiving.
  QSet<QString> receivingMids_;
  // The publisher's track ids (sent as the cid) → the room's cid, until the server answers.
  QHash<QString, QString> roomCidOf_;
  // The room's track number of a local track → its track on the publisher.
  QHash<std::uint32_t, QString> sendTrackOf_;
  // A VP8 track's published size and the camera layer it sends, by its track on the publisher.
  QHash<QString, std::pair<int, int>> sizeOfSendTrack_;
  QHash<QString, std::uint8_t> layerOfSendTrack_;
  // Data messages that wait for their channel to open: the channel, the packet, the room's cid
  // of a reliable one.
  struct PendingData {
    QString label;
    QByteArray packet;
    QString cid;
  };
  QList<PendingData> pendingData_;
  // Received RTP sequence numbers, extended past their 16 bits, by mid.
  QHash<QString, std::uint32_t> lastSequence_;
  // Received video units by mid, numbered one by one with a skip where packets were lost.
  QHash<QString, std::uint32_t> unitSequence_;
  // webrtcbin's statistics come asynchronously: the latest of each connection, asked for every
  // second and when a reader finds them old.
  QTimer statsTimer_;
  QList<RtcStats> publisherStats_;
  QList<RtcStats> subscriberStats_;
  qint64 statsAskedMs_ = 0;
  int statsPending_ = 0;
};

}  // namespace tovrin::room::livekit
