#pragma once

#include <QCoro/QCoroTask>

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "app/controller/controller_setup.h"
#include "app/controller/session_services.h"
#include "app/controller/voice_cache.h"
#include "app/diag/detailed_logs.h"
#include "app/platform/capabilities.h"
#include "app/settings/app_paths.h"
#include "app/start/boot_guard.h"

class QNetworkAccessManager;

namespace tovrin::os::registry {
class Registry;
}

namespace tovrin::base {
class Clock;
class Timers;
}  // namespace tovrin::base

namespace tovrin::app {

class AppController;
class AfterFirstFrame;
class AppWindow;
class Autostart;
class ControllerWindow;
struct ControllerStores;
class FileDetailedLogStore;
class IdleSource;
class NativeRegistry;
class Notifier;
class SecretScrubber;
class SecureSecretBox;
class SessionStore;
class SettingsStore;
class UpdateController;
class Updater;
class VoiceNotes;
class WindowShell;

/// The view steps of start-up, filled by app_ui.
class BootScreens : public BootView {
 public:
  /// The desktop window's platform calls; none: no window.
  virtual WindowShell* windowShell() = 0;
  /// Hands the root view, holding the controller, to the UI engine.
  virtual void showRoot(AppController& controller) = 0;
  /// The smallest window size for a UI scale.
  virtual QSize minWindowSize(double uiScale) = 0;
};

/// What the voice folder's start-up found: the native library and what it opened.
struct NativeVoiceStart {
  bool nativeLibrary = false;
  bool captureChain = false;
  bool renderHook = false;
};

/// The voice-note service the voice start opened: the recorder (none where the platform records
/// none; asking for the microphone first where it asks) and the decoder (none without the library).
struct VoiceNotesOpened {
  std::shared_ptr<VoiceNotes> recorder;
  std::shared_ptr<VoiceNotes> decoder;
};

/// Services that later folders bring. An empty function: the service does not exist yet, and
/// start-up goes on without it.
struct BootFactories {
  /// The push-to-talk hook and the native chains, given whether each chain is wanted.
  std::function<QCoro::Task<NativeVoiceStart>(bool captureWanted, bool renderWanted)> voiceStart;
  VoiceSessionFactory voiceSessions;
  StreamSessionFactory streamSessions;
  /// Asked once the voice start ran; empty: no setup check and no undo of audio changes.
  std::function<AudioHealthAccess()> audioHealth;
  /// Opens the voice-note service once the controller exists.
  std::function<QCoro::Task<VoiceNotesOpened>()> voiceNotes;
  /// The voice messages' clip player; empty: voice messages do not play.
  NewClipControl newClipControl;
  /// Runs once the root view shows, right before the controller starts (the stream probe).
  std::function<void(AppController&)> beforeStart;
  /// The session's input idle time from the native library; empty: the application's own input.
  std::function<QCoro::Task<std::optional<std::uint64_t>>()> inputIdleMillis;
  /// The keyring, made before anything else with its read of the stored login already running;
  /// none: start-up makes it as soon as it knows the data folder.
  std::shared_ptr<SecureSecretBox> secretBox;
};

/// What the process gives start-up.
struct BootEnv {
  base::Clock& clock;
  base::Timers& timers;
  EnvLookup env = systemEnv;
  /// The folder of the running program.
  QString programDir;
  std::int64_t ownPid = 0;
  /// Ends the process with this code (the early exit of the start check, the window's end).
  std::function<void(int code)> exitProcess;
};

/// The start-up sequence: builds every long-lived service in a fixed order, constructs the
/// controller, shows the root view and starts the controller. Runs once per process; what it
/// builds lives until the process ends. Event-loop thread.
class AppBoot {
 public:
  AppBoot(BootEnv env, BootScreens& screens, BootFactories factories);
  ~AppBoot();
  AppBoot(const AppBoot&) = delete;
  AppBoot& operator=(const AppBoot&) = delete;

  /// Fails when the data folder or the log folder cannot be made; run it through guardedBoot.
  QCoro::Task<void> run(QStringList args);

  AppController* controller() const { return controller_.get(); }
  bool trayStart() const { return tray_; }
  const QString& dataDir() const { return dataDir_; }

 private:
  QCoro::Task<void> buildWindow();
  QCoro::Task<void> buildVoiceNotes();
  void buildUpdater(const struct StartOutcome& outcome);

  BootEnv env_;
  BootScreens& screens_;
  BootFactories factories_;
  bool tray_ = false;
  Capabilities caps_;
  QString dataDir_;
  std::unique_ptr<SecretScrubber> scrubber_;
  std::shared_ptr<SecureSecretBox> secretBox_;
  std::unique_ptr<ControllerStores> stores_;
  std::unique_ptr<QNetworkAccessManager> updateHttp_;
  // Before the controller: it holds the player, so the player goes after it.
  VoicePlayback playback_;
  std::unique_ptr<AppController> controller_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<ControllerWindow> windowController_;
  std::unique_ptr<AppWindow> window_;
  // After the window: it goes first, and its action names the window.
  std::unique_ptr<AfterFirstFrame> trayDue_;
  std::unique_ptr<IdleSource> idle_;
  std::unique_ptr<os::registry::Registry> registry_;
  std::unique_ptr<NativeRegistry> nativeRegistry_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<UpdateController> update_;
};

}  // namespace tovrin::app
