#pragma once

// What the controller and the views call on the voice and stream sessions of one signed-in
// session, and the factories that make them. The voice and streaming folders implement these;
// until a factory is given the controller runs without that session.

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/diag/health_report_limiter.h"
#include "app/proto/client_msg.h"
#include "app/proto/server_msg.h"
#include "app/settings/app_settings.h"
#include "app/settings/stream_settings.h"
#include "app/state/world.h"

namespace tovrin::app {

class AppLocalizations;
class LiveController;
class VoiceControls;
class WatchController;

/// The short sounds the controller asks the voice session to play.
enum class SessionCue { voiceActivity, message };

/// The stream helper's `probe` answer: the video codecs it can encode and decode.
struct StreamProbe {
  QStringList encoders;
  QStringList decoders;
  bool x264 = false;
  bool hardware = false;         // a hardware video encoder was found
  bool hardwareDecoder = false;  // H.264 is decoded on the graphics card
  bool operator==(const StreamProbe&) const = default;
};

/// What a watch session that had problems hands over for a report.
struct WatchReport {
  QString message;
  QStringList lines;
  QString gpu;
};

/// The voice session of one signed-in session. Event-loop thread only.
class SessionVoice {
 public:
  virtual ~SessionVoice() = default;

  /// Every server frame, after the world model and the client core saw it.
  virtual void onServer(const ServerMsg& frame) = 0;
  /// A `ready` after the first one on this link; nothing once closed.
  virtual void onReadyAgain() = 0;
  /// Stops the watches, leaves the call and disposes of the call controller; errors are logged.
  virtual QCoro::Task<void> close() = 0;

  /// The channel it offers to rejoin, only while its call is idle.
  virtual std::optional<std::int64_t> rejoinOffer() const = 0;
  /// Joins the offered channel when there is one.
  virtual void rejoin() = 0;
  /// Marks the health watch (when there is one) as following a restart, with the game to watch.
  virtual void noteRestart(const std::optional<QString>& game) = 0;

  /// Through the per-setting cue switch; nothing once closed.
  virtual void playCue(SessionCue cue) = 0;

  /// The call is in any phase but idle.
  virtual bool inCall() const = 0;
  virtual bool muted() const = 0;
  /// False without a call.
  virtual bool deafened() const = 0;
  virtual void setMuted(bool muted) = 0;

  /// Chooses a microphone, stores "input_device" and switches the device.
  virtual void setInputDevice(const QString& deviceId) = 0;
  /// The label of the chosen input device, or none.
  virtual std::optional<QString> inputDeviceLabel() const = 0;
  /// After every replacement of the settings; `before` is the value replaced.
  virtual void settingsChanged(const SettingsPtr& before) { (void)before; }

  /// Set by the controller when the session opens.
  virtual void setHealthReportSender(std::function<void(const HealthOutcome&)> send) = 0;
  virtual void setRestartAndRejoin(std::function<QCoro::Task<void>(std::optional<QString> game)> restart) = 0;
  virtual void setTakeBackControl(std::function<void()> takeBack) = 0;
  /// What the views and the same session's streams use of it; null for a stand-in session.
  virtual VoiceControls* controls() { return nullptr; }
};

/// The stream session of one signed-in session. Event-loop thread only.
class SessionStreams {
 public:
  virtual ~SessionStreams() = default;

  virtual void onServer(const ServerMsg& frame) = 0;
  /// Once: closes the asks and shuts the live and watch controllers down.
  virtual QCoro::Task<void> close() = 0;
  /// Unless closed: tells the live controller.
  virtual void linkLost() = 0;
  /// Unless closed: the live and watch controllers notify.
  virtual void probeChanged() = 0;
  /// Stores the settings and pushes the changes to the running live and watch sessions.
  virtual void updateSettings(const StreamSettings& settings) = 0;
  /// Open stream viewers follow the language.
  virtual void languageChanged() = 0;
  /// The live controller's take-back-control action.
  virtual std::function<void()> takeBackControl() = 0;
  /// The controllers the views show.
  virtual LiveController& live() = 0;
  virtual WatchController& watch() = 0;
};

/// What a voice session is given; every function reads the controller's state at call time.
struct VoiceSessionDeps {
  std::function<QString(std::int64_t channelId)> channelName;  // "voice" when unknown
  std::function<std::optional<QString>()> livekitUrl;
  std::function<std::optional<std::int64_t>()> myVoiceChannel;
  std::function<QString(std::int64_t userId)> userName;
  std::function<void(SettingsPtr)> updateSettings;
  std::function<bool(const ClientMsg&)> send;
  std::function<SettingsPtr()> settings;
};

/// What a stream session is given.
struct StreamSessionDeps {
  SessionVoice* voice = nullptr;  // the same session's; may be null
  std::function<const AppLocalizations&()> texts;
  std::function<std::optional<QString>()> livekitUrl;
  std::function<void()> voiceJoined;  // lets the probe run again
  std::function<std::optional<StreamProbe>()> probe;
  std::function<bool()> serverRestarted;
  std::function<void(SettingsPtr)> updateSettings;
  std::function<bool(const ClientMsg&)> send;
  std::function<SettingsPtr()> settings;
  std::function<void(const WatchReport&)> sendWatchReport;
  std::function<WorldPtr()> world;
};

using VoiceSessionFactory = std::function<std::unique_ptr<SessionVoice>(VoiceSessionDeps deps)>;
using StreamSessionFactory = std::function<std::unique_ptr<SessionStreams>(StreamSessionDeps deps)>;

}  // namespace tovrin::app
