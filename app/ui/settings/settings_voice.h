#pragma once

// What the settings page reads and calls on the open session's voice side. The voice session
// implements it; the page listens to `changed` and calls one operation per control that does more
// than store a field (the plain fields go through the controller's setter like every setting).

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/settings/app_settings.h"
#include "app/settings/strong_state.h"
#include "app/voice/chain_clients.h"

namespace tovrin::app {

struct DeviceEntry {
  QString id;
  QString label;
};

/// One device drop-down: the devices, the chosen id (none: the system default) and, only while
/// the chosen id is not listed, the text for it.
struct DeviceDropDown {
  std::vector<DeviceEntry> devices;
  std::optional<QString> selected;
  std::optional<QString> missingLabel;
};

class SettingsVoice : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual SettingsPtr settings() const = 0;
  virtual bool closed() const = 0;

  // The call, as the page shows it.
  virtual bool inCall() const = 0;
  virtual bool muted() const = 0;
  virtual bool deafened() const = 0;

  // Key and shortcut capture.
  virtual bool capturing() const = 0;
  virtual std::optional<ShortcutAction> capturingFor() const = 0;
  virtual std::optional<QString> shortcutNote(const AppLocalizations& texts) const = 0;
  virtual void captureShortcut(ShortcutAction action) = 0;
  virtual void clearShortcut(ShortcutAction action) = 0;
  virtual std::optional<QString> shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const = 0;
  virtual std::optional<QString> pttKeyLabel(const AppLocalizations& texts) const = 0;
  /// Without a mode to switch to.
  virtual void captureKey() = 0;

  // Send mode.
  virtual PttMode sendMode() const = 0;
  virtual void setMode(PttMode mode) = 0;
  virtual std::optional<QString> pttUnavailable(const AppLocalizations& texts) const = 0;
  virtual std::int64_t pttReleaseMs() const = 0;

  // Devices.
  virtual DeviceDropDown inputMenu(const AppLocalizations& texts) const = 0;
  virtual DeviceDropDown outputMenu(const AppLocalizations& texts) const = 0;
  virtual DeviceDropDown cameraMenu(const AppLocalizations& texts) const = 0;
  virtual void setInputDevice(const std::optional<QString>& id) = 0;
  virtual void setOutputDevice(const std::optional<QString>& id) = 0;
  virtual void setCameraDevice(const std::optional<QString>& id) = 0;
  virtual void refreshDevices() = 0;

  // Microphone processing; the chain is absent without the native library.
  virtual bool hasCaptureChain() const = 0;
  virtual VoiceProcessing voiceProcessing() const = 0;
  virtual std::optional<StrongState> strongState() const = 0;

  // The microphone check's levels in a call.
  virtual std::optional<CaptureChainState> captureChainState() const = 0;
  /// Whether the call hears that user speak now.
  virtual bool speaking(std::int64_t userId) const = 0;

  // Cue sounds; their volume and switches are stored as any other setting.
  virtual void previewSound(SoundGroup group) = 0;

 signals:
  void changed();
};

}  // namespace tovrin::app
