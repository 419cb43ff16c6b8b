#pragma once

#include <QByteArray>
#include <QObject>
#include <QVector>

#include <cstdint>
#include <memory>
#include <optional>

#include "media/media_types.h"
#include "room/codec/video_decoder.h"
#include "room/control.h"
#include "room/wire.h"

struct OpusDecoder;

namespace tovrin::room {

/// One still-encoded unit of a subscribed video track.
struct ReceivedEncodedFrame {
  media::SharedBytes data;
  std::uint32_t timestamp = 0;
  MediaCodec codec = MediaCodec::H264;
  bool keyframe = false;
  /// A delta unit that does not continue the previous one; set until the next keyframe.
  bool afterGap = false;
  int width = 0;
  int height = 0;
};

/// One frame of a subscribed video track as the media engine's decoder handed it up (a still
/// encoded unit in pass-through decoding), with the room's gap mark of the unit it came from.
struct ReceivedVideoFrame {
  VideoFrame frame;
  MediaCodec codec = MediaCodec::H264;
  /// A delta unit that does not continue the previous one; set until the next keyframe.
  bool afterGap = false;
};

/// Decoded audio of a subscribed audio track, interleaved 16-bit samples.
struct PcmFrame {
  QVector<std::int16_t> samples;
  int sampleRate = 48000;
  int channels = 2;
  int samplesPerChannel = 0;
  /// Concealed for a lost frame when the packet after it came (a frame rebuilt from the copy
  /// that packet carries is the sender's own, and not one).
  bool standIn = false;
};

class Room;

/// A track another participant publishes. While subscribed it hands out its media.
class RemoteTrackPublication : public QObject {
  Q_OBJECT
 public:
  RemoteTrackPublication(Room* room, TrackInfo info, QObject* parent);
  ~RemoteTrackPublication() override;
  const TrackInfo& info() const { return info_; }
  QString sid() const { return info_.sid; }
  bool muted() const { return info_.muted; }
  bool subscribed() const { return subscribed_; }
  void setSubscribed(bool on);
  /// Asks for one simulcast layer of a video track (0 smallest); kept for later subscriptions.
  void setVideoLayer(int layer);
  std::optional<int> videoLayer() const { return layer_; }
  /// Asks the publisher for a keyframe (video).
  void requestKeyframe();

 signals:
  /// Units as they came, when the process's media engine has no video decoders.
  void encodedFrame(const tovrin::room::ReceivedEncodedFrame& frame);
  /// What the engine's decoder made of each unit, when it has video decoders.
  void videoFrame(const tovrin::room::ReceivedVideoFrame& frame);
  void pcmFrame(const tovrin::room::PcmFrame& frame);

 private:
  friend class Room;
  friend class RoomStats;
  void receive(const MediaHeader& header, const QByteArray& frame);
  void resetMedia();
  void countAudio(const PcmFrame& pcm, bool concealed);
  void countEmitted(qint64 arrivalUs);
  void decode(const MediaHeader& header, media::SharedBytes data, bool afterGap, qint64 arrivalUs);
  class DecoderOutput;

  Room* room_;
  TrackInfo info_;
  bool subscribed_ = false;
  bool wantSubscribed_ = false;
  std::optional<int> layer_;
  // Receive side.
  std::optional<std::uint32_t> lastSequence_;
  bool inGap_ = false;
  qint64 keyframeAskedUs_ = -1;  // when the last keyframe request went out
  OpusDecoder* decoder_ = nullptr;
  int lastFrameSamples_ = 960;  // concealment covers one lost frame of the sender's size
  // The engine's decoder of this track, made with its first unit while subscribed.
  std::unique_ptr<VideoDecoder> videoDecoder_;
  std::unique_ptr<DecoderOutput> decoderOutput_;
  MediaCodec decoderCodec_ = MediaCodec::H264;
  // The buffer the last unit was copied into, taken again for the next one once nobody else holds
  // it: a fresh large allocation per unit costs more than the copy.
  std::shared_ptr<std::vector<std::uint8_t>> spare_;
  // Counters for statistics.
  quint64 bytes_ = 0;
  quint64 packets_ = 0;
  quint64 lost_ = 0;
  quint64 frames_ = 0;
  quint64 keyframes_ = 0;
  double jitter_ = 0;  // seconds
  // Decoded audio, in the W3C "inbound-rtp" terms.
  double audioLevel_ = 0;  // RMS of the last frame, 0..1
  double audioEnergy_ = 0;
  double samplesDuration_ = 0;
  quint64 samplesReceived_ = 0;
  quint64 concealedSamples_ = 0;
  quint64 keyframeRequests_ = 0;
  // How long units wait in this layer between their arrival and their hand-up, in the W3C
  // jitter-buffer terms: this layer holds no playout buffer, so the target and minimum stay 0.
  double bufferDelayS_ = 0;
  quint64 emitted_ = 0;
  // The link's own buffer ahead of this layer, when it has one: running sums in the same terms.
  double targetDelayS_ = 0;
  double minimumDelayS_ = 0;
  quint64 linkWaitEmitted_ = 0;
  qint64 lastArrivalUs_ = -1;
  std::uint32_t lastTimestamp_ = 0;
};

}  // namespace tovrin::room

Q_DECLARE_METATYPE(tovrin::room::ReceivedEncodedFrame)
Q_DECLARE_METATYPE(tovrin::room::PcmFrame)
Q_DECLARE_METATYPE(tovrin::room::ReceivedVideoFrame)
