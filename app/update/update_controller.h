#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/copy/user_line.h"
#include "app/update/manifest.h"
#include "app/update/start_check.h"
#include "base/clock.h"
#include "base/completion.h"
#include "base/timer.h"

namespace tovrin::app {

enum class UpdateCheck { idle, checking, upToDate, available, none, failed, refused, failedBefore };

/// The front half of the self-update: the periodic check and its offer, the put-off and
/// failed-before memory, the install started by the user, and the start confirmation of a
/// watched update. Lives on the event loop for the whole run; notifies with changed().
class UpdateController : public QObject {
  Q_OBJECT
 public:
  static constexpr std::int64_t kPeriodMs = 21600LL * 1000;
  static constexpr std::int64_t kConfirmAfterMs = 10000;
  static constexpr std::int64_t kConfirmRetryMs = 2000;
  static constexpr std::int64_t kCleanupAfterMs = 5000;

  using InstallFn = std::function<QCoro::Task<void>(AppManifest, std::function<void(double)>)>;
  using FetchFn = std::function<QCoro::Task<std::optional<AppManifest>>()>;
  /// Writes the confirmation (milliseconds since arming, at quit); throws on failure.
  using ConfirmFn = std::function<void(std::int64_t afterMs, bool atQuit)>;

  struct Options {
    StartOutcome startOutcome;
    std::optional<RolledBack> rolledBack;
    ConfirmFn confirm;
    std::function<void()> onConfirmed;
    std::function<void()> onRolledBack;
    std::function<QString()> readLog;
    QString currentVersion = kCurrentVersion;
  };

  UpdateController(InstallFn install, FetchFn fetch, base::Clock& clock, base::Timers& timers, Options options,
                   QObject* parent = nullptr);
  ~UpdateController() override;

  void start();
  /// The window shows its first screen (the login screen too): a watched start confirms 10 s later
  /// even when no session can open, so a good version is not rolled back for a server that is down.
  void screenShown() { armConfirm(); }
  QCoro::Task<void> check();
  QCoro::Task<void> checkNow();
  bool offered() const;
  QCoro::Task<void> update();
  std::optional<QString> later();
  std::optional<QString> restoreSkipped(const std::optional<QString>& version);
  std::optional<QString> restoreFailed(const std::optional<QString>& version);
  void dismissRolledBack();
  /// Marks a version that failed to start here, so it is never offered again.
  void setFailedVersion(const QString& version);
  void stop();
  QCoro::Task<void> atQuit();

  const QString& currentVersion() const { return options_.currentVersion; }
  const std::optional<AppManifest>& offeredManifest() const { return offeredManifest_; }
  UpdateCheck checkState() const { return checkState_; }
  bool reoffered() const { return reoffered_; }
  const std::optional<QString>& skippedVersion() const { return skippedVersion_; }
  const std::optional<QString>& failedVersion() const { return failedVersion_; }
  const std::optional<ManifestRefused>& lastRefusal() const { return lastRefusal_; }
  bool installing() const { return installing_; }
  std::optional<double> installProgress() const { return installProgress_; }
  const std::optional<UserLine>& installError() const { return installError_; }
  const std::optional<RolledBack>& rolledBack() const { return rolledBack_; }
  const StartOutcome& startOutcome() const { return options_.startOutcome; }
  bool confirmed() const { return confirmed_; }
  const std::function<void()>& onRolledBack() const { return options_.onRolledBack; }
  const std::function<QString()>& readLog() const { return options_.readLog; }

 signals:
  void changed();

 private:
  QCoro::Task<UpdateCheck> runCheck();
  void armConfirm();
  QCoro::Task<void> confirmOnce(bool atQuit);
  QCoro::Task<void> confirmNow(bool atQuit);
  static void spawn(QCoro::Task<void> task);

  InstallFn install_;
  FetchFn fetch_;
  base::Clock& clock_;
  base::Timers& timers_;
  Options options_;
  std::optional<AppManifest> offeredManifest_;
  UpdateCheck checkState_ = UpdateCheck::idle;
  bool reoffered_ = false;
  std::optional<QString> skippedVersion_;
  std::optional<QString> failedVersion_;
  std::optional<ManifestRefused> lastRefusal_;
  bool installing_ = false;
  std::optional<double> installProgress_;
  std::optional<UserLine> installError_;
  std::optional<RolledBack> rolledBack_;
  base::Timer periodic_{timers_};
  std::optional<std::int64_t> armedAtMs_;
  base::Timer confirmTimer_{timers_};
  std::optional<base::Completion<>> confirming_;  // the one under way, which later callers wait for
  bool confirmed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
