#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/bridge/event_stream.h"
#include "app/controller/session_services.h"
#include "app/copy/user_line.h"
#include "app/platform/ptt_hook.h"
#include "app/sound/cues.h"
#include "app/voice/call_controller.h"
#include "app/voice/health_watch.h"
#include "app/voice/livekit_audio_devices.h"
#include "app/voice/session_transport.h"
#include "app/voice/voice_cameras.h"
#include "app/voice/voice_controls.h"
#include "app/voice/voice_devices.h"
#include "app/voice/voice_keys.h"
#include "app/voice/voice_startup.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// The one object through which the application uses voice, for one signed-in session: the call,
/// its transport, cues, devices and keys. Event-loop thread only; `changed` is emitted
/// synchronously after every visible change, never after `close`.
class VoiceSession : public VoiceControls, public SessionVoice, private SessionTransportHost {
  Q_OBJECT
 public:
  /// `kit`'s collaborators and `clock`/`timers` must outlive the session.
  VoiceSession(const VoiceKit& kit, VoiceSessionDeps deps, base::Clock& clock, base::Timers& timers,
               QObject* parent = nullptr);
  ~VoiceSession() override;

  CallController& call() override { return *call_; }
  /// Null without the audio health access.
  HealthWatch* healthWatch() override { return healthWatch_.get(); }
  const CallController& call() const override { return *call_; }
  SettingsPtr settings() const override { return deps_.settings(); }
  bool closed() const override { return closed_; }

  void join(std::int64_t channelId) override;
  QCoro::Task<void> leave() override;
  void toggleMute() override;
  void toggleDeafen() override;

  // SessionVoice
  VoiceControls* controls() override { return this; }
  void onServer(const ServerMsg& frame) override;
  void onReadyAgain() override;
  QCoro::Task<void> close() override;
  std::optional<std::int64_t> rejoinOffer() const override;
  void rejoin() override;
  void noteRestart(const std::optional<QString>& game) override;
  void playCue(SessionCue cue) override;
  bool inCall() const override { return call_->phase() != CallPhase::idle; }
  bool muted() const override { return call_->muted(); }
  bool deafened() const override { return call_->phase() != CallPhase::idle && call_->deafened(); }
  void setMuted(bool muted) override;
  void setInputDevice(const QString& deviceId) override;
  std::optional<QString> inputDeviceLabel() const override;
  /// Applies the change of the fields the session uses, whoever stored it.
  void settingsChanged(const SettingsPtr& before) override;
  void setHealthReportSender(std::function<void(const HealthOutcome&)> send) override;
  void setRestartAndRejoin(std::function<QCoro::Task<void>(std::optional<QString> game)> restart) override;
  void setTakeBackControl(std::function<void()> takeBack) override;

  std::optional<UserLine> notice() const override;
  void dismissNotice() override;
  void dismissRejoin() override;

  VoiceProcessing voiceProcessing() const override;
  void setVoiceProcessing(const VoiceProcessing& processing);
  std::optional<StrongState> strongState() const override;
  std::optional<CaptureChainState> captureChainState() const override;

  double soundsVolume() const;
  void setSoundsVolume(double volume);
  void setSound(SoundGroup group, bool on);
  void previewSound(SoundGroup group) override;
  void playCue(Cue cue) override;

  double volumeOf(std::int64_t userId) const override;
  void setVolume(std::int64_t userId, double volume) override;
  void setLevelVoices(bool on);

  // Devices.
  QCoro::Task<void> refreshDevices() override { return devices_->refresh(); }
  QCoro::Task<void> setInputDevice(std::optional<QString> deviceId) override {
    return devices_->setInput(std::move(deviceId));
  }
  QCoro::Task<void> setOutputDevice(std::optional<QString> deviceId) override {
    return devices_->setOutput(std::move(deviceId));
  }
  DeviceMenu inputMenu() const override { return devices_->inputMenu(); }
  DeviceMenu outputMenu() const override { return devices_->outputMenu(); }
  std::optional<QString> activeInput() const { return devices_->activeInput(); }
  std::optional<QString> activeOutput() const { return devices_->activeOutput(); }
  /// The camera drop-down over the cameras read with the audio lists and `camera_device`.
  DeviceMenu cameraMenu() const override { return cameras_->menu(devices_->listsRead()); }
  /// Queues selecting the active microphone once more.
  QCoro::Task<void> selectMicrophoneAgain() { return devices_->selectMicrophoneAgain(); }
  /// The lister, built at first use; null without a device factory.
  LiveKitAudioDevices* devices() { return devices_->lister(); }

  // Cameras.
  /// The camera button: off when on, else on with the chosen camera (after the platform's
  /// permission question where it asks one).
  void toggleCamera() override { cameras_->toggle(); }
  /// Stores the choice (none: the default camera) and moves a running camera onto it.
  QCoro::Task<void> setCameraDevice(std::optional<QString> deviceId) override {
    return cameras_->setDevice(std::move(deviceId));
  }

  // Keys and shortcuts.
  PttMode sendMode() const override { return keys_->sendMode(); }
  void setMode(PttMode mode) override { keys_->setMode(mode); }
  QCoro::Task<void> captureKey(std::optional<PttMode> then = std::nullopt) override { return keys_->captureKey(then); }
  QCoro::Task<void> captureShortcut(ShortcutAction action) override { return keys_->captureShortcut(action); }
  void clearShortcut(ShortcutAction action) override { keys_->clearShortcut(action); }
  std::optional<QString> shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const override {
    return keys_->shortcutLabel(texts, action);
  }
  std::optional<QString> pttKeyLabel(const AppLocalizations& texts) const override { return keys_->pttKeyLabel(texts); }
  std::int64_t pttReleaseMs() const override { return keys_->pttReleaseMs(); }
  void setPttReleaseMs(std::int64_t ms) { keys_->setPttReleaseMs(ms); }
  std::optional<QString> pttUnavailable() const override { return keys_->pttUnavailable(); }
  bool capturing() const override { return keys_->capturing(); }
  std::optional<ShortcutAction> capturingAction() const override { return keys_->capturingAction(); }
  /// The note of the last shortcut capture, rendered in the language the view shows.
  const std::optional<TextLine>& shortcutNote() const override { return keys_->shortcutNote(); }

 private:
  // SessionTransportHost
  QCoro::Task<RoomDevices> prepareConnect() override;
  void micStarting(const std::optional<QString>& input) override;
  void beforeDisconnect() override;
  void sessionTick() override;

  void notify();
  void store(SettingsPtr next);
  void onCallChanged();
  void trackLastCall();
  void computeRejoinOffer(std::int64_t userId);
  void dropRejoinOffer();
  void persistLevels();
  void micTick();
  void reportLevel();
  void configureChain();
  void buildParts();
  void buildHealthWatch();
  QCoro::Task<void> restartForHealth();
  void followCall();
  void startJoin(std::int64_t channelId);
  QCoro::Task<void> askAndJoin();
  bool alreadyIn(std::int64_t channelId) const;

  void runShortcut(ShortcutAction action);
  void switchGainTo(const std::optional<QString>& id);
  void seedGain(const QString& key);
  void saveGain();

  VoiceKit kit_;
  bool livekitMedia_ = false;
  bool mediaPrepared_ = false;
  VoiceSessionDeps deps_;
  base::Clock& clock_;
  base::Timers& timers_;
  bool closed_ = false;

  std::unique_ptr<LiveKitTransport> transport_;
  std::unique_ptr<SessionTransport> sessionTransport_;
  std::unique_ptr<VoiceCues> cues_;
  std::unique_ptr<CallController> call_;
  std::unique_ptr<HealthWatch> healthWatch_;
  QMetaObject::Connection callListener_;

  std::optional<std::int64_t> userId_;
  std::optional<std::int64_t> rejoinOffer_;
  base::Timer rejoinTimer_;
  bool wasInCall_ = false;
  std::optional<std::int64_t> pendingJoin_;
  bool askingPermission_ = false;
  std::optional<UserLine> ownNotice_;
  bool noticeDismissed_ = false;
  std::optional<QString> lastCallNotice_;
  std::function<void(const HealthOutcome&)> onHealthReport_;
  std::function<QCoro::Task<void>(std::optional<QString>)> onRestartAndRejoin_;
  std::function<void()> onTakeBackControl_;

  std::optional<QString> seededMic_;
  std::optional<std::int64_t> seedFrames_;

  // Declared after the transport and the call they hold.
  std::unique_ptr<VoiceCameras> cameras_;
  std::unique_ptr<VoiceDevices> devices_;
  std::unique_ptr<VoiceKeys> keys_;
};

}  // namespace tovrin::app
