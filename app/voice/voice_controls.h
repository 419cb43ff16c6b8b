#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>

#include "app/copy/user_line.h"
#include "app/settings/app_settings.h"
#include "app/settings/strong_state.h"
#include "app/sound/cues.h"
#include "app/voice/call_controller.h"
#include "app/voice/chain_clients.h"
#include "app/voice/voice_devices.h"
#include "app/voice/voice_keys.h"

namespace tovrin::app {

class HealthWatch;

/// The voice session as the screens and the same session's streams use it: the call, its notices,
/// volumes, devices and keys. Event-loop thread only; `changed` is emitted after every visible
/// change, never after the session closed.
class VoiceControls : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual SettingsPtr settings() const = 0;
  virtual bool closed() const = 0;

  // The call.
  virtual CallController& call() = 0;
  virtual const CallController& call() const = 0;
  /// Null without the audio health access.
  virtual HealthWatch* healthWatch() = 0;
  virtual void join(std::int64_t channelId) = 0;
  virtual QCoro::Task<void> leave() = 0;
  virtual bool inCall() const = 0;
  virtual bool muted() const = 0;
  /// False without a call.
  virtual bool deafened() const = 0;
  virtual void toggleMute() = 0;
  virtual void toggleDeafen() = 0;
  /// Off when on, else on with the chosen camera.
  virtual void toggleCamera() = 0;
  /// The channel it offers to rejoin, only while its call is idle.
  virtual std::optional<std::int64_t> rejoinOffer() const = 0;
  virtual void rejoin() = 0;
  virtual void dismissRejoin() = 0;
  virtual std::optional<UserLine> notice() const = 0;
  virtual void dismissNotice() = 0;

  // Sound.
  virtual double volumeOf(std::int64_t userId) const = 0;
  virtual void setVolume(std::int64_t userId, double volume) = 0;
  virtual VoiceProcessing voiceProcessing() const = 0;
  virtual std::optional<StrongState> strongState() const = 0;
  virtual std::optional<CaptureChainState> captureChainState() const = 0;
  virtual void previewSound(SoundGroup group) = 0;
  /// Through the per-sound switch.
  virtual void playCue(Cue cue) = 0;

  // Devices; none chosen means the system default.
  virtual QCoro::Task<void> refreshDevices() = 0;
  virtual QCoro::Task<void> setInputDevice(std::optional<QString> deviceId) = 0;
  virtual QCoro::Task<void> setOutputDevice(std::optional<QString> deviceId) = 0;
  /// Stores the choice and moves a running camera onto it.
  virtual QCoro::Task<void> setCameraDevice(std::optional<QString> deviceId) = 0;
  virtual DeviceMenu inputMenu() const = 0;
  virtual DeviceMenu outputMenu() const = 0;
  virtual DeviceMenu cameraMenu() const = 0;

  // Keys and shortcuts.
  virtual PttMode sendMode() const = 0;
  virtual void setMode(PttMode mode) = 0;
  virtual QCoro::Task<void> captureKey(std::optional<PttMode> then = std::nullopt) = 0;
  virtual QCoro::Task<void> captureShortcut(ShortcutAction action) = 0;
  virtual void clearShortcut(ShortcutAction action) = 0;
  virtual std::optional<QString> shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const = 0;
  virtual std::optional<QString> pttKeyLabel(const AppLocalizations& texts) const = 0;
  virtual std::int64_t pttReleaseMs() const = 0;
  virtual std::optional<QString> pttUnavailable() const = 0;
  virtual bool capturing() const = 0;
  virtual std::optional<ShortcutAction> capturingAction() const = 0;
  /// The note of the last shortcut capture, rendered in the language the view shows.
  virtual const std::optional<TextLine>& shortcutNote() const = 0;

 signals:
  void changed();
};

}  // namespace tovrin::app
