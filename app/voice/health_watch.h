#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "app/diag/health_report_limiter.h"
#include "app/platform/audio_default.h"
#include "app/platform/audio_health_io.h"
#include "app/settings/windows_change.h"
#include "app/voice/game_cut_rule.h"
#include "app/voice/game_gone_rule.h"
#include "app/voice/health_finding.h"
#include "app/voice/health_fixes.h"
#include "app/voice/health_rules.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// What the voice session hands the health watch; every function is read anew at each use.
struct HealthWatchDeps {
  std::shared_ptr<HealthIo> io;
  std::function<std::optional<QString>()> microphoneId;
  std::function<std::optional<QString>()> speakerId;
  /// The call sends the microphone now.
  std::function<bool()> transmitting;
  /// The voice room's last output-device selection ("when", "result", "index", "moduleCount",
  /// "com", "error"), or none.
  std::function<std::optional<QVariantMap>()> outputSelection;
  /// The audio watch's; 0 without one.
  std::int64_t appPid = 0;
  /// The persisted dismissed keys ("health_dismissed") and adding one.
  std::function<std::set<QString>()> dismissedKeys;
  std::function<void(const QString&)> addDismissedKey;
  /// Appends to and removes from "windows_changes" (matched by identity).
  std::function<void(const WindowsChange&)> recordChange;
  std::function<void(const WindowsChange&)> forgetChange;
  /// Hands an ended finding to the report sender (context "audio-health").
  std::function<void(const HealthOutcome&)> report;
  /// Selects the active microphone once more.
  std::function<void()> reselectMicrophone;
  std::function<void(const QString& deviceId)> switchMicrophone;
  /// Restarts the application and rejoins the call for cutGame(); may throw.
  std::function<QCoro::Task<void>()> restart;
  base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
  std::int64_t tickMs = 1000;
};

/// Watches the user's audio while a call is connected (or resuming) and shows, in one line, the
/// thing that keeps friends from hearing the user or the user from hearing friends, with a
/// one-click fix, Undo for changes it made, and a report when the finding ends. Logs on
/// "health". Event-loop thread only; `changed` fires on every change of `line`.
class HealthWatch : public QObject {
  Q_OBJECT

 public:
  explicit HealthWatch(HealthWatchDeps deps, QObject* parent = nullptr);
  ~HealthWatch() override;

  bool running() const { return tick_.running(); }
  /// Nothing while running.
  void start();
  /// Reports what is still open; nothing while stopped.
  QCoro::Task<void> stop();
  /// One mixer snapshot of the audio watch; ignored while stopped.
  void mixer(const MixerSnapshot& snapshot);

  /// The line to show now, or none.
  std::optional<HealthLineModel> line() const;
  /// Fixes the shown device finding, else the conflict.
  QCoro::Task<void> fix();
  /// Switches to the suggested microphone of the shown finding, else of the conflict.
  QCoro::Task<void> alt();
  /// Ends a "Fixed." confirmation, else hides the shown finding.
  void dismiss();
  /// Undoes the last change while the confirmation offers it.
  QCoro::Task<void> undo();

  /// Set by the client core before it rejoins a call after a restart for a cut game.
  void setAfterRestart(bool afterRestart, std::optional<QString> rejoinGame);
  /// The game of the current game cut (none for an unnamed one); read by the restart action.
  const std::optional<QString>& cutGame() const { return cutGame_; }
  /// The notes for the next report, oldest first (at most 60).
  QStringList trail() const { return QStringList(trail_.begin(), trail_.end()); }

 signals:
  void changed();

 private:
  struct Active {
    HealthFinding finding = HealthFinding::micMuted;
    std::int64_t sinceMs = 0;
    QString deviceName;
    std::optional<QString> deviceId;
    bool fixed = false;
    bool writing = false;
    bool dismissed = false;
    bool reported = false;
  };
  struct Suggestion {
    QString id;
    QString name;
  };
  using ActivePtr = std::shared_ptr<Active>;

  // the watch
  QCoro::Task<void> runTick();
  void set(std::optional<HealthFinding> finding);
  QCoro::Task<void> probeAlt(ActivePtr active);
  QCoro::Task<void> checkHandsFree(EndpointHealth mic);
  bool raiseConflict(ActivePtr active);
  void recheck();
  void onDuck(bool ducked);
  void raiseGameCut(const GameCut& cut, const MixerSnapshot& snapshot);
  void reportGone(const QString& game);
  void resolved(ActivePtr active);
  void end(const ActivePtr& active, const QString& outcome, std::optional<QString> key = std::nullopt,
           std::optional<QStringList> ownTrail = std::nullopt);
  void note(const QString& text);
  QStringList context() const;
  void stopRecheck();
  void notify() { emit changed(); }

  // the line and its buttons
  ActivePtr shownDevice() const;
  HealthLineModel lineFor(const Active& active) const;
  std::optional<HealthLineModel> conflictLine() const;
  QCoro::Task<void> fixConflict();
  QCoro::Task<void> write(ActivePtr active, WindowsChangeKind kind, std::optional<QString> deviceId, QString label,
                          ChangeValue before, ChangeValue after, std::function<QCoro::Task<void>()> call);
  bool restartOffered() const;

  HealthWatchDeps deps_;
  base::Clock& clock_;
  base::Timers& timers_;
  base::Timer tick_{timers_};
  bool tickBusy_ = false;
  std::int64_t generation_ = 0;
  std::optional<EndpointHealth> micHealth_;
  std::optional<EndpointHealth> speakerHealth_;
  Consent consent_;
  std::optional<QString> lastMicId_;
  std::optional<QString> lastSpeakerId_;
  bool lastTransmitting_ = false;
  HealthRules rules_;
  std::unique_ptr<GameCutRule> gameCutRule_;
  std::unique_ptr<GameGoneRule> gameGoneRule_;
  ActivePtr device_;
  std::optional<Suggestion> otherMic_;
  ActivePtr conflict_;
  std::optional<Suggestion> conflictMic_;
  std::set<HealthFinding> dismissed_;
  bool micReselected_ = false;
  bool probing_ = false;
  base::Timer recheckTimer_{timers_};
  bool afterRestart_ = false;
  std::optional<QString> rejoinGame_;
  bool restartFailed_ = false;
  std::optional<QString> cutGame_;
  bool gameBack_ = false;
  bool everStarted_ = false;
  std::int64_t startMs_ = 0;
  std::deque<QString> trail_;
  EventStreamPtr<bool> ducks_;
  HealthFixes fixes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
