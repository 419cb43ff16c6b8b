#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "app/copy/user_line.h"
#include "app/proto/client_msg.h"
#include "app/proto/helper_answers.h"
#include "app/proto/live_frames.h"
#include "app/proto/server_msg.h"
#include "app/settings/app_settings.h"
#include "app/state/world.h"
#include "app/stream/asks.h"
#include "app/stream/helper.h"
#include "app/stream/helper_link.h"
#include "app/stream/live_control.h"
#include "app/stream/live_recording.h"
#include "app/stream/record_gate.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

enum class LivePhase { idle, starting, live, ending };
const char* livePhaseName(LivePhase phase);

/// What the live controller is given; every function reads the owner's state at call time.
struct LiveDeps {
  qint64 pid = 0;
  StreamAsks* asks = nullptr;
  bool inAppLive = false;
  HelperLauncher* launcher = nullptr;  // may be null: no streaming
  std::function<std::optional<Probe>()> probe;
  std::function<bool(const ClientMsg&)> send;
  std::function<WorldPtr()> world;
  std::function<bool()> inVoice;
  std::function<std::optional<QString>()> livekitUrl;
  std::function<SettingsPtr()> settings;
  std::function<void(SettingsPtr)> updateSettings;
  std::function<bool()> serverRestarted;
  std::function<std::optional<QString>()> defaultRecordFolder;
  std::function<bool()> transmitting;
  const base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
};

/// The user's own live stream: the `stream_start` ask, the `live` helper and its lines, the
/// codec, the server's rate, keeping the stream through a server restart, the recording around
/// it and handing game control to a watcher. One per signed-in session; event loop only.
class LiveController : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kSilenceMs = 45000;
  static constexpr std::int64_t kEndingMs = 5000;
  static constexpr std::int64_t kResumeMs = 30000;
  static constexpr std::int64_t kEchoMs = LiveRecording::kEchoMs;

  using Rec = LiveRecording::Rec;

  explicit LiveController(LiveDeps deps, QObject* parent = nullptr);
  ~LiveController() override;

  // Read by the views.
  LivePhase phase() const { return phase_; }
  const std::optional<FromLiveStats>& stats() const { return stats_; }
  const std::optional<UserLine>& notice() const { return notice_; }
  bool resuming() const { return resuming_; }
  bool available() const;
  bool x264Available() const;
  /// Whether the probe found a hardware encoder; none before the probe answered.
  std::optional<bool> hardwareEncoder() const;
  /// Whether H.264 streams are decoded on the graphics card; none before the probe answered.
  std::optional<bool> hardwareDecoder() const;
  bool recordOffered() const;
  bool recordMicOff() const;
  Rec rec() const { return recording_.rec(); }
  const std::optional<FromLiveRecording>& recordLine() const { return recording_.line(); }
  const std::optional<RecordSpec>& recordSpec() const { return recording_.spec(); }
  const std::optional<UserLine>& recordNotice() const { return recording_.notice(); }
  const std::optional<QString>& recordSaved() const { return recording_.saved(); }
  const GateCheck& gateCheck() const { return recording_.gateCheck(); }
  bool controlOffered() const;
  QList<qint64> viewers() const;
  std::optional<qint64> controller() const;
  bool canGiveControl(qint64 user) const;
  bool controlLost() const { return control_.lost(); }
  bool notInFront() const { return control_.notInFront(); }
  std::optional<VideoCodec> codec() const { return codec_; }

  // Called by the views.
  void goLive(const SourceInfo& source, const StreamQuality& quality, StreamEncoder encoder, bool gameAudio);
  void stop();
  QCoro::Task<QList<SourceInfo>> sources();
  /// The last source list asked for did not come from the helper, or could not be read: its empty
  /// list is not the machine's having nothing to share.
  bool sourcesUnread() const { return sourcesUnread_; }
  void dismissError();
  void setQuality(const StreamQuality& quality);
  void setGameAudio(bool on);
  void toggleRecording();
  void recordSwitchedOff();
  void dismissRecordError();
  void dismissRecordSaved();
  void giveControl(qint64 user);
  void takeBackControl();

  // Called by the stream session, in the order it routes frames.
  void onCallToken();
  void onRefused(const QString& code);
  bool onControlRefused(const QString& code);
  void onToken(const ServerStreamToken& token);
  void onServer(const ServerMsg& frame);
  void onAskExpired(bool socketReplaced);
  void voiceEnded();
  void linkLost();
  void regate(bool ready = false);
  QCoro::Task<void> shutdown();
  void notifyListeners() { notify(); }

 signals:
  void changed();

 private:
  void notify();
  void setPhase(LivePhase phase);
  std::optional<qint64> myId() const;
  StreamSettings streamSettings() const;
  bool running() const { return phase_ == LivePhase::starting || phase_ == LivePhase::live; }
  void cancelTimers();
  LiveRecordingDeps recordingDeps();
  LiveControlDeps controlDeps();

  QCoro::Task<void> startHelper(std::uint64_t generation, QString url, QString token);
  void onLine(HelperLink<FromLive>* link, const FromLive& line);
  void onGone(HelperLink<FromLive>* link);
  void armSilence();
  void sendToHelper(const ToLive& frame);
  void sendStop();
  void end(std::optional<UserLine> notice = std::nullopt);
  void toEnding();
  void stopStream(bool userAsked);
  void endedByServer();
  void closeLink();
  void beginResuming();
  void resumeFailed(const QString& reason, bool stopOwed);
  void leaveResuming();
  void tellRate();
  VideoCodec pickCodec() const;
  void recodec();
  void onReady(const ServerReady& ready);

  LiveDeps d_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  LivePhase phase_ = LivePhase::idle;
  std::optional<FromLiveStats> stats_;
  std::optional<UserLine> notice_;
  bool resuming_ = false;
  bool resumeAsked_ = false;
  base::Timer resumeTimer_;
  std::optional<UserLine> pendingNotice_;
  std::optional<qint64> toldFps_;
  std::optional<qint64> targetFps_;
  std::optional<VideoCodec> codec_;
  std::optional<SourceInfo> source_;
  std::optional<StreamQuality> quality_;
  bool gameAudio_ = true;
  std::unique_ptr<HelperLink<FromLive>> link_;
  bool helperStarting_ = false;
  bool stopSent_ = false;
  std::uint64_t generation_ = 0;
  base::Timer silenceTimer_;
  base::Timer endingTimer_;
  QMap<qint64, QList<VideoCodec>> watcherCodecs_;
  QSet<qint64> leftViewers_;
  bool closed_ = false;
  bool sourcesUnread_ = false;
  StreamEncoder encoder_ = StreamEncoder::auto_;

  LiveRecording recording_;
  LiveControl control_;
};

}  // namespace tovrin::app
