/*
 * Declares the adapter that lets the settings page work against the SettingsVoice interface while
 * a VoiceControls object does the work. The page calls the overrides and listens to the inherited
 * change signal; the adapter holds just a weak pointer to the session and a save callback. The
 * session is not owned and may be destroyed first, so a new method has to test the pointer and
 * choose an answer for that case, as the existing ones do.
 */
#pragma once

// The settings page's view of the open session's voice side: each control goes straight to the
// voice session, and the session's changes reach the page.

#include <QPointer>

#include <functional>

#include "app/ui/settings/settings_voice.h"

namespace tovrin::app {

// A forward declaration is enough for the reference and the pointer used here; the source file
// includes the full type, which it needs to call the session and to connect to its signal.
class VoiceControls;

class VoiceSessionSettings final : public SettingsVoice {
  Q_OBJECT
 public:
  /// `save` stores settings the session does not keep itself (the camera choice).
  VoiceSessionSettings(VoiceControls& session, std::function<void(SettingsPtr)> save, QObject* parent = nullptr);

  SettingsPtr settings() const override;
  bool closed() const override;
  bool inCall() const override;
  bool muted() const override;
  bool deafened() const override;
  bool capturing() const override;
  std::optional<ShortcutAction> capturingFor() const override;
  std::optional<QString> shortcutNote(const AppLocalizations& texts) const override;
  void captureShortcut(ShortcutAction action) override;
  void clearShortcut(ShortcutAction action) override;
  std::optional<QString> shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const override;
  std::optional<QString> pttKeyLabel(const AppLocalizations& texts) const override;
  void captureKey() override;
  PttMode sendMode() const override;
  void setMode(PttMode mode) override;
  std::optional<QString> pttUnavailable(const AppLocalizations& texts) const override;
  std::int64_t pttReleaseMs() const override;
  DeviceDropDown inputMenu(const AppLocalizations& texts) const override;
  DeviceDropDown outputMenu(const AppLocalizations& texts) const override;
  DeviceDropDown cameraMenu(const AppLocalizations& texts) const override;
  void setInputDevice(const std::optional<QString>& id) override;
  void setOutputDevice(const std::optional<QString>& id) override;
  void setCameraDevice(const std::optional<QString>& id) override;
  void refreshDevices() override;
  bool hasCaptureChain() const override;
  VoiceProcessing voiceProcessing() const override;
  std::optional<StrongState> strongState() const override;
  std::optional<CaptureChainState> captureChainState() const override;
  bool speaking(std::int64_t userId) const override;
  void previewSound(SoundGroup group) override;

 private:
  // Not owned. It turns null by itself when the session is destroyed, which is what the checks in
  // the source file rely on; a raw pointer would be left dangling.
  QPointer<VoiceControls> session_;
  // Called from setCameraDevice when the session is gone, and may be empty, so it is tested before
  // the call.
  std::function<void(SettingsPtr)> save_;
};

}  // namespace tovrin::app
