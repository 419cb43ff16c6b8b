#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "os/camera/camera.h"
#include "room/client/camera_frames.h"
#include "room/client/sources.h"

namespace tovrin::room {

class Room;
class Vp8SimulcastEncoder;

/// The own camera as a room track: pictures from an os/ camera, VP8 in three simulcast layers,
/// published with the camera source into one room. The device is open from `start` until `stop`,
/// which also runs when the room it was published into disconnects or goes away, so a dropped
/// room never leaves the camera on.
class CameraTrack : public QObject {
  Q_OBJECT
 public:
  CameraTrack(std::shared_ptr<os::camera::Cameras> cameras, os::camera::CaptureSettings settings,
              QObject* parent = nullptr);
  ~CameraTrack() override;

  /// Opens the device and starts capturing. Empty on success, else "<error name>: <message>".
  QString start();
  /// Publishes into the room; empty on success, else the room's error text.
  QCoro::Task<QString> publish(Room* room);
  /// Takes the track out of its room (the device stays open).
  QCoro::Task<QString> unpublish();
  /// Stops capturing and closes the device. Safe to call more than once.
  void stop();
  /// Reopens the capture on another device, keeping the publication.
  QString restart(std::string deviceId);
  /// A muted camera keeps the device but sends nothing.
  void setMuted(bool muted);

  bool capturing() const;
  bool muted() const { return muted_.load(); }
  QString sid() const { return sid_; }
  std::string deviceId() const { return settings_.device_id; }
  /// The own picture as captured, for the own tile.
  CameraFrames* frames() { return &frames_; }

 private:
  void onPicture(const os::camera::I420Frame& picture);

  std::shared_ptr<os::camera::Cameras> cameras_;
  os::camera::CaptureSettings settings_;
  std::unique_ptr<os::camera::CameraCapture> capture_;
  std::shared_ptr<EncodedVideoSource> source_;
  // Used only on the capture thread while a capture runs.
  std::unique_ptr<Vp8SimulcastEncoder> encoder_;
  std::mutex encoderMutex_;
  std::atomic<bool> muted_{false};
  QPointer<Room> room_;
  QString sid_;
  CameraFrames frames_;
};

/// The publishable sources named in a room token's grant ("camera", "microphone", ...); empty when
/// the grant limits none. Read without checking the signature: only a hint, the server decides.
QStringList token_publish_sources(const QString& token);

}  // namespace tovrin::room
