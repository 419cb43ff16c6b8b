#pragma once

// The session's camera: the panel's camera button, the camera choice and the camera list.

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/settings/app_settings.h"
#include "app/voice/call_controller.h"
#include "app/voice/voice_devices.h"

namespace tovrin::app {

struct VoiceCamerasDeps {
  /// Absent where the platform asks no permission.
  std::function<QCoro::Task<bool>()> askPermission;
  /// Absent without cameras.
  std::function<QCoro::Task<std::vector<AudioDevice>>()> list;
  std::function<SettingsPtr()> settings;
  std::function<void(SettingsPtr)> store;
  std::function<void()> notify;
};

/// Event-loop thread only; `call` must outlive it.
class VoiceCameras : public QObject {
 public:
  VoiceCameras(VoiceCamerasDeps deps, CallController& call, QObject* parent = nullptr);

  void close() { closed_ = true; }
  /// Off when on, else on with the chosen camera (after the platform's permission question
  /// where it asks one).
  void toggle();
  /// Stores the choice (none: the default camera) and moves a running camera onto it.
  QCoro::Task<void> setDevice(std::optional<QString> deviceId);
  QCoro::Task<void> readList();
  DeviceMenu menu(bool listsRead) const;

 private:
  QCoro::Task<void> askAndStart();
  SettingsPtr settings() const { return deps_.settings(); }

  VoiceCamerasDeps deps_;
  CallController& call_;
  bool closed_ = false;
  std::vector<AudioDevice> devices_;
  std::map<QString, QString> labels_;
};

}  // namespace tovrin::app
