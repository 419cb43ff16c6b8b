#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/copy/user_line.h"
#include "app/platform/audio_default.h"
#include "app/platform/audio_health_io.h"
#include "app/settings/windows_change.h"
#include "app/voice/health_finding.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

enum class SetupStep { windows, listening, heardNothing, result };

/// The microphone the setup check picked: id none keeps the system default.
struct MicPick {
  std::optional<QString> id;
  QString name;
  bool operator==(const MicPick&) const = default;
};

/// The default microphone when it heard 500 ms of voice, else the one that heard the most; never
/// a failed one. None when no microphone heard the user.
std::optional<MicPick> pickMic(const std::vector<ProbeLevel>& levels, const std::optional<QString>& micId);

/// What the application controller hands a setup check.
struct SetupCheckDeps {
  std::function<void()> onFinish;
  std::shared_ptr<HealthIo> io;
  /// Records a change the check made (appends to "windows_changes" and saves).
  std::function<void(const WindowsChange&)> onChange;
  /// Sends a setup report: name, message, lines.
  std::function<void(const QString&, const QString&, const QStringList&)> onReport;
  /// Uses the picked microphone; none means the system default.
  std::function<void(const std::optional<QString>&)> onPick;
  DeviceLookup inputLookup;
  DeviceLookup outputLookup;
  base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
  std::int64_t listenMs = 15000;
  std::int64_t stepMs = 200;
};

/// Outside calls: finds the microphone that really hears the user, shows what the system has in
/// the way (muted, at zero, blocked) with one-click fixes, and reports the outcome. Logs on
/// "setup". Event-loop thread only; `changed` fires while not closed.
class SetupCheck : public QObject {
  Q_OBJECT

 public:
  explicit SetupCheck(SetupCheckDeps deps, QObject* parent = nullptr);
  ~SetupCheck() override;

  /// Runs the whole check once; called right after construction, not awaited.
  QCoro::Task<void> start();
  /// Listens again (with Bluetooth microphones once tried); nothing while listening.
  QCoro::Task<void> retry();
  /// After hearing nothing, with a Bluetooth microphone not yet tried: listens with it.
  QCoro::Task<void> tryHeadset();
  void dismissItem(const HealthLineModel& line);
  QCoro::Task<void> fixItem(HealthLineModel line);
  void skip() { close(); }
  void done() { close(); }
  /// Closes, stops the probe and the timer; nothing is notified after it.
  void dispose();

  SetupStep step() const { return step_; }
  const std::vector<ProbeLevel>& levels() const { return levels_; }
  const std::vector<HealthLineModel>& items() const { return items_; }
  const std::optional<UserLine>& resultLine() const { return resultLine_; }
  bool hasHeadset() const { return hasHeadset_; }
  bool headsetTried() const { return headsetTried_; }
  bool closed() const { return closed_; }

 signals:
  void changed();

 private:
  QCoro::Task<void> readWindows();
  void rebuildItems();
  QCoro::Task<void> listen(bool bluetooth);
  void armReadTimer();
  void read();
  void finish();
  void close();
  /// After a timed-out write: whether the system shows the change 2 s later. Touches nothing of
  /// the check, which may be gone by then.
  static QCoro::Task<bool> verifyLanded(WindowsChange change, std::shared_ptr<HealthIo> io, base::Timers& timers);
  void stopProbe();
  void notifyListeners();

  SetupCheckDeps deps_;
  SetupStep step_ = SetupStep::windows;
  std::vector<ProbeLevel> levels_;
  std::vector<HealthLineModel> items_;
  std::optional<UserLine> resultLine_;
  std::optional<QString> micId_;
  std::optional<QString> speakerId_;
  std::optional<EndpointHealth> mic_;
  std::optional<EndpointHealth> speaker_;
  bool hasHeadset_ = false;
  bool headsetTried_ = false;
  bool blocked_ = false;
  std::set<HealthFinding> dismissed_;
  bool closed_ = false;
  base::Timer timer_{*deps_.timers};
  bool probeOpen_ = false;
  std::int64_t elapsedMs_ = 0;
  std::optional<std::int64_t> deadlineMs_;
  std::int64_t generation_ = 0;
  std::map<QString, std::pair<bool, QString>> micNames_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
