#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "app/controller/activity_reporter.h"
#include "app/diag/logger.h"
#include "app/proto/client_msg.h"
#include "base/clock.h"

namespace tovrin::app {

/// Time since the user's last input, or none when it cannot be read.
class StatusIdleSource {
 public:
  virtual ~StatusIdleSource() = default;
  virtual QCoro::Task<std::optional<std::int64_t>> idleMs() = 0;
};

/// The game or application the user is busy with. `sample` fails when the scan cannot run.
class ActivitySource {
 public:
  virtual ~ActivitySource() = default;
  virtual QCoro::Task<std::optional<QString>> sample() = 0;
  virtual void logSampleFailure(const std::exception& failure, bool first) = 0;
};

[[nodiscard]] UserStatus myStatusOf(bool dnd, std::optional<std::int64_t> idleMs, bool inCall, bool busy);
[[nodiscard]] bool deviceInUse(std::optional<std::int64_t> idleMs, bool inCall, bool windowVisible);

/// The controller's status and activity delegate: the 5 s status check, the 10 s activity
/// sampling and what each sends. Runs on the event loop; every step after a wait re-checks that it
/// is still wanted (owner alive, same session, link still ready).
class Presence : public QObject {
  Q_OBJECT
 public:
  struct Deps {
    base::Clock& clock;
    base::Timers& timers;
    std::function<bool()> statusesSupported;
    std::function<bool()> linkReady;
    std::function<bool()> inCall;
    std::function<bool()> dnd;
    std::function<bool()> shareActivity;
    std::function<std::uint64_t()> generation;
    std::function<bool(const ClientMsg&)> send;
    std::function<void()> notify;
    StatusIdleSource* idleSource = nullptr;    // not owned; none when idle time cannot be read
    ActivitySource* activitySource = nullptr;  // not owned; none without activity detection
    std::function<bool()> windowHidden;        // empty: never hidden
  };

  static constexpr std::int64_t kStatusPeriodMs = 5'000;
  static constexpr std::int64_t kActivityPeriodMs = 10'000;
  static constexpr std::int64_t kActiveRepeatMs = 30'000;

  explicit Presence(Deps deps, QObject* parent = nullptr);
  ~Presence() override;

  QCoro::Task<void> checkStatus();
  /// On each ready frame: forget what was sent; restart the status timer when the server relays statuses.
  void onReady(bool statuses, bool activities);
  /// The link left the ready state (or the session is dropped).
  void onLinkLost();
  void setShare(bool share);

  void _statusTimerStart();
  void _statusTimerStop();
  void _activityTimerFollow();
  QCoro::Task<void> _sampleActivity();

  std::optional<QString> myActivity() { return reporter().reported(); }
  std::optional<UserStatus> lastStatus() const { return lastStatus_; }
  bool statusTimerRunning() const { return statusTimer_.has_value(); }
  bool activityTimerRunning() const { return activityTimer_.has_value(); }
  ActivityReporter& reporter();

 private:
  static void spawn(QCoro::Task<void> task);

  Deps deps_;
  Logger log_{"app"};
  std::optional<ActivityReporter> reporter_;
  std::optional<UserStatus> lastStatus_;
  std::optional<bool> lastActive_;
  std::optional<std::int64_t> lastActiveSentMs_;
  std::optional<base::TimerId> statusTimer_;
  std::optional<base::TimerId> activityTimer_;
  std::optional<QString> sampledActivity_;
  bool sampledOnce_ = false;
  bool sampleFailLogged_ = false;
};

}  // namespace tovrin::app
