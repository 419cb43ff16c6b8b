#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/bridge/event_stream.h"
#include "app/controller/session_services.h"
#include "app/copy/user_line.h"
#include "app/platform/ptt_hook.h"
#include "app/sound/cues.h"
#include "app/voice/call_controller.h"
#include "app/voice/health_watch.h"
#include "app/voice/livekit_audio_devices.h"
#include "app/voice/session_transport.h"
#include "app/voice/voice_startup.h"
#include "app/voice/voice_timer.h"
#include "base/clock.h"

namespace tovrin::app {

/// A line rendered with the texts in use when it is shown.
using TextLine = std::function<QString(const AppLocalizations&)>;

/// The display name of a shortcut action.
QString shortcutActionLabel(const AppLocalizations& texts, ShortcutAction action);

/// A device drop-down: the listed devices, the saved id, and the line of a saved device that is
/// not listed.
struct DeviceMenu {
  std::vector<AudioDevice> devices;
  std::optional<QString> selected;
  std::optional<UserLine> missing;
};

/// The one object through which the application uses voice, for one signed-in session: the call,
/// its transport, cues, devices and keys. Event-loop thread only; `changed` is emitted
/// synchronously after every visible change, never after `close`.
class VoiceSession : public QObject, public SessionVoice, private SessionTransportHost {
  Q_OBJECT
 public:
  /// `kit`'s collaborators and `clock`/`timers` must outlive the session.
  VoiceSession(const VoiceKit& kit, VoiceSessionDeps deps, base::Clock& clock, base::Timers& timers,
               QObject* parent = nullptr);
  ~VoiceSession() override;

  CallController& call() { return *call_; }
  /// Null without the audio health access.
  HealthWatch* healthWatch() { return healthWatch_.get(); }
  const CallController& call() const { return *call_; }
  SettingsPtr settings() const { return deps_.settings(); }
  bool closed() const { return closed_; }

  void join(std::int64_t channelId);
  QCoro::Task<void> leave();
  void toggleMute();
  void toggleDeafen();

  // SessionVoice
  VoiceSession* shown() override { return this; }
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
  void setHealthReportSender(std::function<void(const HealthOutcome&)> send) override;
  void setRestartAndRejoin(std::function<QCoro::Task<void>(std::optional<QString> game)> restart) override;
  void setTakeBackControl(std::function<void()> takeBack) override;

  std::optional<UserLine> notice() const;
  void dismissNotice();
  void dismissRejoin();

  VoiceProcessing voiceProcessing() const;
  void setVoiceProcessing(const VoiceProcessing& processing);
  std::optional<StrongState> strongState() const;
  std::optional<CaptureChainState> captureChainState() const;

  double soundsVolume() const;
  void setSoundsVolume(double volume);
  void setSound(SoundGroup group, bool on);
  void previewSound(SoundGroup group);
  void playCue(Cue cue);

  double volumeOf(std::int64_t userId) const;
  void setVolume(std::int64_t userId, double volume);
  void setLevelVoices(bool on);

  // Devices.
  QCoro::Task<void> refreshDevices();
  QCoro::Task<void> setInputDevice(std::optional<QString> deviceId);
  QCoro::Task<void> setOutputDevice(std::optional<QString> deviceId);
  DeviceMenu inputMenu() const;
  DeviceMenu outputMenu() const;
  std::optional<QString> activeInput() const { return activeInput_; }
  std::optional<QString> activeOutput() const { return activeOutput_; }
  /// The camera drop-down over the cameras read with the audio lists and `camera_device`.
  DeviceMenu cameraMenu() const;
  /// Queues selecting the active microphone once more.
  QCoro::Task<void> selectMicrophoneAgain();
  /// The lister, built at first use; null without a device factory.
  LiveKitAudioDevices* devices();

  // Cameras.
  /// The camera button: off when on, else on with the chosen camera (after the platform's
  /// permission question where it asks one).
  void toggleCamera();
  /// Stores the choice (none: the default camera) and moves a running camera onto it.
  QCoro::Task<void> setCameraDevice(std::optional<QString> deviceId);

  // Keys and shortcuts.
  PttMode sendMode() const;
  void setMode(PttMode mode);
  QCoro::Task<void> captureKey(std::optional<PttMode> then = std::nullopt);
  QCoro::Task<void> captureShortcut(ShortcutAction action);
  void clearShortcut(ShortcutAction action);
  std::optional<QString> shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const;
  std::optional<QString> pttKeyLabel(const AppLocalizations& texts) const;
  std::int64_t pttReleaseMs() const;
  void setPttReleaseMs(std::int64_t ms);
  std::optional<QString> pttUnavailable() const;
  bool capturing() const { return capturing_; }
  std::optional<ShortcutAction> capturingAction() const { return capturingAction_; }
  /// The note of the last shortcut capture, rendered in the language the view shows.
  const std::optional<TextLine>& shortcutNote() const { return shortcutNote_; }

 signals:
  void changed();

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
  void configureChain(const std::optional<VoiceProcessing>& processing = std::nullopt);
  void buildHealthWatch();
  QCoro::Task<void> restartForHealth();
  void followCall();
  void startJoin(std::int64_t channelId);
  QCoro::Task<void> askAndJoin();
  bool alreadyIn(std::int64_t channelId) const;

  // Devices (voice_session_devices.cpp).
  using DeviceJob = std::function<QCoro::Task<void>()>;
  QCoro::Task<void> queueDeviceJob(QString label, DeviceJob body);
  QCoro::Task<void> drainDeviceJobs();
  void startDeviceWatch();
  QCoro::Task<bool> readLists();
  QCoro::Task<void> readListsJob();
  QCoro::Task<void> chooseInput(std::optional<QString> deviceId);
  QCoro::Task<void> chooseOutput(std::optional<QString> deviceId);
  QCoro::Task<void> deviceChange(bool secondLook);
  QCoro::Task<std::optional<QString>> resolveDefault(bool input);
  QCoro::Task<RoomDevices> resolveRoomDevices();
  QCoro::Task<void> selectInput(std::optional<QString> id);
  QCoro::Task<void> selectOutput(std::optional<QString> id);
  void switchGainTo(const std::optional<QString>& id);
  void seedGain(const QString& key);
  void saveGain();
  DeviceMenu menuOf(const std::vector<AudioDevice>& devices, const std::optional<QString>& saved,
                    const std::map<QString, QString>& labels) const;

  // Cameras (voice_session_cameras.cpp).
  QCoro::Task<void> askCameraAndStart();
  QCoro::Task<void> readCameraList();

  // Keys (voice_session_keys.cpp).
  void alignKeyWatch();
  bool stopKeyWatch();
  void onHookEvent(const HookEvent& event);
  void onHookError(std::exception_ptr error);
  void runShortcut(ShortcutAction action);
  QString keyName(const HotKey& key) const;

  VoiceKit kit_;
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
  VoiceTimer rejoinTimer_;
  bool wasInCall_ = false;
  std::optional<std::int64_t> pendingJoin_;
  bool askingPermission_ = false;
  std::optional<UserLine> ownNotice_;
  bool noticeDismissed_ = false;
  std::optional<QString> lastCallNotice_;
  std::function<void(const HealthOutcome&)> onHealthReport_;
  std::function<QCoro::Task<void>(std::optional<QString>)> onRestartAndRejoin_;
  std::function<void()> onTakeBackControl_;

  // Devices.
  std::unique_ptr<LiveKitAudioDevices> devices_;
  std::vector<QString> inputIds_;
  std::vector<QString> outputIds_;
  std::vector<AudioDevice> inputDevices_;
  std::vector<AudioDevice> outputDevices_;
  std::map<QString, QString> inputLabels_;
  std::map<QString, QString> outputLabels_;
  std::vector<AudioDevice> cameraDevices_;
  std::map<QString, QString> cameraLabels_;
  bool devicesRead_ = false;
  std::optional<QString> chosenInput_;
  std::optional<QString> chosenOutput_;
  std::optional<QString> activeInput_;
  std::optional<QString> activeOutput_;
  std::optional<std::size_t> inputPlace_;
  std::optional<std::size_t> outputPlace_;
  struct QueuedJob;
  std::deque<std::shared_ptr<QueuedJob>> deviceJobs_;
  bool deviceQueueRunning_ = false;
  QMetaObject::Connection deviceWatch_;
  VoiceTimer recheckTimer_;
  std::optional<QString> seededMic_;
  std::optional<std::int64_t> seedFrames_;

  // Keys.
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
