#pragma once

// The media side of a voice call as the voice session uses it: at most one room, the own
// microphone, the friends' voices and their levels. The room layer implements it; the session
// hands the call controller an adapter of it.

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <map>
#include <optional>

#include "app/proto/proto_error.h"
#include "app/settings/settings_types.h"
#include "app/voice/voice_transport.h"

namespace tovrin::app {

class LiveKitTransport {
 public:
  virtual ~LiveKitTransport() = default;

  /// Joins a new room; the device ids are the sound server's names, none for the defaults.
  virtual QCoro::Task<void> connect(QString url, QString token, std::optional<QString> inputDevice,
                                    std::optional<QString> outputDevice) = 0;
  virtual QCoro::Task<void> disconnect() = 0;
  virtual TransportEvents& events() = 0;
  virtual QCoro::Task<void> ensureSubscribed() = 0;

  virtual QCoro::Task<void> setMicEnabled(bool on) = 0;
  virtual QCoro::Task<void> setEchoCancellation(bool on) = 0;
  virtual QCoro::Task<void> setInputDevice(std::optional<QString> deviceId) = 0;
  virtual QCoro::Task<void> setOutputDevice(std::optional<QString> deviceId) = 0;
  virtual void setPlaybackEnabled(bool on) = 0;
  /// The note of the last output selection at connect time as its ordered map, or none.
  virtual std::optional<Json> lastOutputSelection() const = 0;

  virtual void setVolume(std::int64_t userId, double volume) = 0;
  virtual void setLevelling(bool on) = 0;
  virtual void setSenderLevels(std::map<std::int64_t, int> levels) = 0;
  virtual void seedLevels(std::map<std::int64_t, LevelMemory> levels) = 0;
  virtual std::map<std::int64_t, LevelMemory> levelMemory() const = 0;

  virtual QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) = 0;
  virtual std::optional<bool> cameraAllowed() const = 0;
  virtual void setCameraHidden(std::int64_t userId, bool hidden) = 0;
  virtual void setCamerasSubscribed(bool subscribed) = 0;
  virtual QCoro::Task<void> setCameraPaused(bool paused) = 0;
  virtual void setCameraQuality(std::int64_t userId, CameraQuality quality) = 0;
};

}  // namespace tovrin::app
