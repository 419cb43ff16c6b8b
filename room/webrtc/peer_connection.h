#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "room/ice_server.h"
#include "room/rtc_stats.h"

namespace tovrin::room::webrtc {

struct PeerConnectionConfig {
  QList<IceServer> iceServers;
  /// Only relayed candidates (ICE transport policy "relay").
  bool relayOnly = false;
  /// libnice skips the loopback interface: a server that listens on 127.0.0.1 only is reached
  /// through a 127.0.0.1 host candidate, which replaces the agent's own address discovery.
  bool loopbackCandidate = false;
  /// The receive jitter buffer. Kept short: the room's own jitter handling decides the delay.
  int latencyMs = 20;
};

enum class MediaKind { Audio, Video };
enum class VideoCodec { H264, Vp8 };
enum class SdpType { Offer, Answer };
enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class IceGatheringState { New, Gathering, Complete };
enum class DataChannelState { Connecting, Open, Closing, Closed };

/// One received Opus packet, as it came in its RTP packet.
struct AudioPacket {
  QString mid;
  QByteArray opus;
  std::uint32_t rtpTimestamp = 0;
  /// RTP sequence number: a jump means packets that never came (after retransmission).
  std::uint16_t sequence = 0;
  /// The sender's level in -dBov (0 loudest, 127 silence), when the packet carried it.
  std::optional<int> levelDbov;
};

/// One received video unit: an H.264 access unit (Annex B byte stream) or a VP8 frame.
struct VideoUnit {
  QString mid;
  /// What the m-line's stream carries, from its negotiated payload type.
  VideoCodec codec = VideoCodec::H264;
  QByteArray accessUnit;
  /// 90 kHz RTP timestamp.
  std::uint32_t rtpTimestamp = 0;
  bool keyframe = false;
  /// Packets were lost since the unit before, so units between were dropped or broken.
  bool lossBefore = false;
};

/// A receiving m-line that got media.
struct RemoteTrack {
  QString mid;
  MediaKind kind = MediaKind::Audio;
  /// The a=msid stream and track ids, empty when the description had none for it.
  QString streamId;
  QString trackId;
};

struct DescriptionResult {
  QString sdp;
  QString error;  // empty on success
};

/// Maps an ICE server URL ("stun:h:p", "turn:h:p?transport=udp", "turns:…") to the form GStreamer
/// takes ("turn://user:password@h:p?…", user and password escaped). Empty for another scheme.
QString gstIceUrl(const QString& url, const QString& username, const QString& credential);

/// A WebRTC peer connection on GStreamer's webrtcbin, with bundle max-bundle and NACK/RTX on.
///
/// Lives on its owner's thread, which must run a Qt event loop: webrtcbin works on its own
/// threads, and every signal and callback of this class is delivered on the owner's thread,
/// never inside the call that caused it, and never after the object is destroyed.
///
/// Sending: add a track, negotiate, then feed it our own encoded media. Receiving: every m-line
/// the far side sends on is announced with `remoteTrack` and its media comes as `audioReceived`
/// or `videoReceived`, by mid.
class PeerConnection : public QObject {
  Q_OBJECT
 public:
  using DescriptionDone = std::function<void(DescriptionResult)>;
  using Done = std::function<void(QString error)>;
  using StatsDone = std::function<void(QList<RtcStats>)>;

  /// Makes the process's DTLS certificate on a pool thread, so the first connection does not
  /// wait ~0.3 s for it. Call once at start; later calls do nothing. A connection made while it
  /// runs waits for the certificate.
  static void warmUp();
  /// Loads webrtcbin's plug-ins and libraries on a pool thread, once, when warmUp() ran before:
  /// called as a room is dialled, so they load while the server answers the join rather than
  /// being held in memory from the sign-in on.
  static void warmUpTransport();

  explicit PeerConnection(PeerConnectionConfig config, QObject* parent = nullptr);
  ~PeerConnection() override;

  /// False when webrtcbin could not be made (plug-ins missing): every call then fails.
  [[nodiscard]] bool isValid() const;

  /// A send-only Opus track fed by `sendAudio`; a send-only H.264 or VP8 track fed by
  /// `sendVideo`, whose m-line offers only that codec. Returns the track id (the transceiver's
  /// name, which the offer carries as its msid track id), empty on failure. Adding a track asks
  /// for negotiation.
  [[nodiscard]] QString addAudioTrack();
  [[nodiscard]] QString addVideoTrack(VideoCodec codec = VideoCodec::H264);
  /// Stops sending on the track; its m-line goes inactive at the next negotiation.
  void removeTrack(const QString& trackId);
  /// The track's mid, known once a description with it was set; empty before.
  [[nodiscard]] QString midOf(const QString& trackId) const;

  /// One Opus packet, with the level it carries in its RFC 6464 header extension (-dBov,
  /// 0..127). Timestamps follow the packets' own durations while they come steadily.
  bool sendAudio(const QString& trackId, QByteArrayView opus, int levelDbov);
  /// One unit of the track's codec: an H.264 access unit (Annex B; SPS/PPS go ahead of every
  /// keyframe) or a VP8 frame (sent with a 15-bit picture id).
  bool sendVideo(const QString& trackId, QByteArrayView accessUnit, bool keyframe = false);

  /// The codec to answer on a video m-line the far side offers, by its mid: a server may offer
  /// every codec it has, and the sender's is the only one it can send. Unset, the offer's order
  /// decides. Takes effect at the next remote offer.
  void setReceiveCodec(const QString& mid, VideoCodec codec);

  void createOffer(DescriptionDone done);
  void createAnswer(DescriptionDone done);
  void setLocalDescription(SdpType type, const QString& sdp, Done done = {});
  /// Remote candidates that came before it are applied once it is set.
  void setRemoteDescription(SdpType type, const QString& sdp, Done done = {});
  /// A trickled candidate ("candidate:…"); the mid, when given, picks the m-line.
  void addRemoteCandidate(const QString& mid, int mlineIndex, const QString& candidate);

  /// Asks the sender of a received video track for a keyframe (RTCP PLI).
  void requestKeyframe(const QString& mid);

  /// A data channel; `maxRetransmits` < 0 means fully reliable. The label names it in
  /// `sendData` and the data signals (also for channels the far side made).
  bool createDataChannel(const QString& label, bool ordered, int maxRetransmits = -1);
  bool sendData(const QString& label, const QByteArray& bytes);
  [[nodiscard]] DataChannelState dataChannelState(const QString& label) const;
  /// Bytes sent on the data channels that are not yet on the wire.
  [[nodiscard]] qint64 dataBuffered() const;

  /// The connection's statistics as W3C records; empty when there are none.
  void getStats(StatsDone done);

  [[nodiscard]] ConnectionState connectionState() const { return connectionState_; }
  [[nodiscard]] IceConnectionState iceConnectionState() const { return iceConnectionState_; }

  /// Closes the data channels (the newest first) and stops the connection; nothing is
  /// delivered after it. Waits up to 0.3 s for the far side to take the channels' close, so
  /// that it learns at once that we left. Idempotent; the destructor calls it.
  void close();

 signals:
  void negotiationNeeded();
  void localCandidate(const QString& mid, int mlineIndex, const QString& candidate);
  void connectionStateChanged(tovrin::room::webrtc::ConnectionState state);
  void iceConnectionStateChanged(tovrin::room::webrtc::IceConnectionState state);
  void iceGatheringStateChanged(tovrin::room::webrtc::IceGatheringState state);
  void remoteTrack(const tovrin::room::webrtc::RemoteTrack& track);
  void audioReceived(const tovrin::room::webrtc::AudioPacket& packet);
  void videoReceived(const tovrin::room::webrtc::VideoUnit& unit);
  /// The far side asked for a keyframe (PLI or FIR) on one of our video tracks.
  void keyframeRequested(const QString& trackId);
  void dataChannelStateChanged(const QString& label, tovrin::room::webrtc::DataChannelState state);
  void dataReceived(const QString& label, const QByteArray& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ConnectionState connectionState_ = ConnectionState::New;
  IceConnectionState iceConnectionState_ = IceConnectionState::New;

  friend struct Impl;
};

}  // namespace tovrin::room::webrtc
