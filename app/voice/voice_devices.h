#pragma once

// The session's audio devices: the lists, the microphone and speaker choice, the system defaults
// and the device watch, all run one job at a time on the device queue.

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/copy/user_line.h"
#include "app/settings/app_settings.h"
#include "app/voice/livekit_audio_devices.h"
#include "app/voice/livekit_transport.h"
#include "app/voice/session_transport.h"
#include "base/timer.h"

namespace tovrin::app {

/// A device drop-down: the listed devices, the saved id, and the line of a saved device that is
/// not listed.
struct DeviceMenu {
  std::vector<AudioDevice> devices;
  std::optional<QString> selected;
  std::optional<UserLine> missing;
};

/// The drop-down over `devices`; `listsRead` tells whether the lists were read at all.
DeviceMenu deviceMenuOf(const std::vector<AudioDevice>& devices, const std::optional<QString>& saved,
                        const std::map<QString, QString>& labels, bool listsRead);

struct VoiceDevicesDeps {
  std::function<std::unique_ptr<LiveKitAudioDevices>()> newDevices;
  std::function<QCoro::Task<std::optional<QString>>()> defaultInput;
  std::function<QCoro::Task<std::optional<QString>>()> defaultOutput;
  std::function<SettingsPtr()> settings;
  std::function<void(SettingsPtr)> store;
  std::function<void()> notify;
  std::function<bool()> inCall;
  /// Read before the audio lists, on its own: its failure leaves them alone.
  std::function<QCoro::Task<void>()> readCameras;
  /// Told before the microphone moves to another device.
  std::function<void(const std::optional<QString>& id)> inputMoving;
};

/// Event-loop thread only; `transport` and `timers` must outlive it.
class VoiceDevices : public QObject {
  Q_OBJECT
 public:
  VoiceDevices(VoiceDevicesDeps deps, LiveKitTransport& transport, base::Timers& timers, QObject* parent = nullptr);
  ~VoiceDevices() override;

  /// Stops the watch and the second look; later calls do nothing.
  void close();

  QCoro::Task<void> refresh();
  QCoro::Task<void> setInput(std::optional<QString> deviceId);
  QCoro::Task<void> setOutput(std::optional<QString> deviceId);
  QCoro::Task<void> selectMicrophoneAgain();
  /// The devices a room starts with, from the saved choice and the system defaults.
  QCoro::Task<RoomDevices> resolveRoomDevices();
  void startWatch();

  DeviceMenu inputMenu() const;
  DeviceMenu outputMenu() const;
  std::optional<QString> inputLabel() const;
  std::optional<QString> activeInput() const { return activeInput_; }
  std::optional<QString> activeOutput() const { return activeOutput_; }
  bool listsRead() const { return listsRead_; }
  /// The lister, built at first use; null without a device factory.
  LiveKitAudioDevices* lister();

 private:
  using Job = std::function<QCoro::Task<void>()>;
  struct QueuedJob;
  QCoro::Task<void> queue(QString label, Job body);
  QCoro::Task<void> drain();
  QCoro::Task<bool> readLists();
  QCoro::Task<void> readListsJob();
  QCoro::Task<void> choose(bool input, std::optional<QString> deviceId);
  QCoro::Task<void> deviceChange(bool secondLook);
  QCoro::Task<std::optional<QString>> resolveDefault(bool input);
  QCoro::Task<void> selectInput(std::optional<QString> id);
  QCoro::Task<void> selectOutput(std::optional<QString> id);
  SettingsPtr settings() const { return deps_.settings(); }

  VoiceDevicesDeps deps_;
  LiveKitTransport& transport_;
  bool closed_ = false;
  std::unique_ptr<LiveKitAudioDevices> lister_;
  std::vector<QString> inputIds_;
  std::vector<QString> outputIds_;
  std::vector<AudioDevice> inputDevices_;
  std::vector<AudioDevice> outputDevices_;
  std::map<QString, QString> inputLabels_;
  std::map<QString, QString> outputLabels_;
  bool listsRead_ = false;
  std::optional<QString> chosenInput_;
  std::optional<QString> chosenOutput_;
  std::optional<QString> activeInput_;
  std::optional<QString> activeOutput_;
  std::optional<std::size_t> inputPlace_;
  std::optional<std::size_t> outputPlace_;
  std::deque<std::shared_ptr<QueuedJob>> jobs_;
  bool queueRunning_ = false;
  QMetaObject::Connection watch_;
  base::Timer recheckTimer_;
};

}  // namespace tovrin::app
