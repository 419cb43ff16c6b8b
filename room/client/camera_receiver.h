#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <deque>
#include <memory>

#include "room/client/camera_frames.h"
#include "room/client/remote_track_publication.h"

namespace tovrin::room {

class Vp8Decoder;

/// Decodes a friend's subscribed VP8 camera on the room's thread and keeps its newest picture.
/// Pictures above 1920x1080 and frames that do not decode are dropped and counted, and a keyframe
/// is asked for; statistics come in the W3C inbound-rtp names.
class CameraReceiver : public QObject {
  Q_OBJECT
 public:
  explicit CameraReceiver(RemoteTrackPublication* publication, QObject* parent = nullptr);
  ~CameraReceiver() override;

  CameraFrames* frames() { return &frames_; }
  RemoteTrackPublication* publication() const { return publication_; }

  /// framesDecoded, framesDropped, framesPerSecond, frameWidth, frameHeight, pliCount,
  /// decoderImplementation; the size fields only once a picture decoded.
  QVariantMap stats() const;
  quint64 droppedOversize() const;
  quint64 droppedUndecodable() const;

 private:
  void onFrame(const ReceivedEncodedFrame& frame);

  QPointer<RemoteTrackPublication> publication_;
  std::unique_ptr<Vp8Decoder> decoder_;
  CameraFrames frames_;
  int width_ = 0;
  int height_ = 0;
  quint64 pli_ = 0;
  quint64 skippedBeforeDecoder_ = 0;
  // Between a server's blank keyframe and the next real one.
  bool blank_ = false;
  std::deque<qint64> decodedAtUs_;  // the last second's decodes, for the rate
};

}  // namespace tovrin::room
