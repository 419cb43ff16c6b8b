#pragma once

// The session's keys: the send mode, capturing the push-to-talk key and the shortcuts, and
// keeping the hook watching exactly what the call needs.

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/bridge/event_stream.h"
#include "app/l10n/app_localizations.h"
#include "app/platform/ptt_hook.h"
#include "app/settings/app_settings.h"
#include "app/voice/call_controller.h"

namespace tovrin::app {

/// A line rendered with the texts in use when it is shown.
using TextLine = std::function<QString(const AppLocalizations&)>;

/// The display name of a shortcut action.
QString shortcutActionLabel(const AppLocalizations& texts, ShortcutAction action);

struct VoiceKeysDeps {
  /// None: no keys are watched or captured.
  std::shared_ptr<PttHook> hook;
  /// Without the chain, the modes that need it send as an open microphone.
  bool hasCaptureChain = false;
  std::function<SettingsPtr()> settings;
  std::function<void(SettingsPtr)> store;
  std::function<void()> notify;
  /// The send mode changed: the capture chain follows it.
  std::function<void()> modeChanged;
  std::function<void(ShortcutAction)> onShortcut;
};

/// Event-loop thread only; `call` must outlive it.
class VoiceKeys : public QObject {
 public:
  VoiceKeys(VoiceKeysDeps deps, CallController& call, QObject* parent = nullptr);

  /// Stops the key watch or a running capture; later calls do nothing.
  void close();
  /// Watches the key and shortcuts the call needs now, and nothing else.
  void align();

  PttMode sendMode() const;
  void setMode(PttMode mode);
  QCoro::Task<void> captureKey(std::optional<PttMode> then = std::nullopt);
  QCoro::Task<void> captureShortcut(ShortcutAction action);
  void clearShortcut(ShortcutAction action);
  std::optional<QString> shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const;
  std::optional<QString> pttKeyLabel(const AppLocalizations& texts) const;
  std::int64_t pttReleaseMs() const;
  void setPttReleaseMs(std::int64_t ms);
  /// Applies a changed release delay; whether there was one.
  bool settingsChanged(const AppSettings& before);
  std::optional<QString> pttUnavailable() const;
  bool capturing() const { return capturing_; }
  std::optional<ShortcutAction> capturingAction() const { return capturingAction_; }
  const std::optional<TextLine>& shortcutNote() const { return shortcutNote_; }

 private:
  bool stopWatch();
  void onHookEvent(const HookEvent& event);
  void onHookError(std::exception_ptr error);
  QString keyName(const HotKey& key) const;
  SettingsPtr settings() const { return deps_.settings(); }

  VoiceKeysDeps deps_;
  CallController& call_;
  bool closed_ = false;
  bool capturing_ = false;
  std::optional<ShortcutAction> capturingAction_;
  std::optional<TextLine> shortcutNote_;
  std::optional<QString> hookFailure_;
  struct KeyWatch {
    std::optional<HotKey> key;
    LinkedMap<ShortcutAction, Shortcut> shortcuts;
  };
  std::optional<KeyWatch> keyWatch_;
  EventStreamPtr<HookEvent> keyEvents_;
};

}  // namespace tovrin::app
