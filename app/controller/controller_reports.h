#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/controller/session_services.h"
#include "app/diag/health_report_limiter.h"
#include "app/diag/logger.h"
#include "app/settings/app_settings.h"
#include "base/clock.h"

namespace tovrin::app {

class TovrinApi;
class UpdateController;

/// The trace a watch report leaves once its post ended: the server's id when it was taken.
struct WatchReportSent {
  std::optional<qint64> id;  // none: not sent
  QString message;
  bool operator==(const WatchReportSent&) const = default;
};

/// The problem reports the controller posts to the server: audio health, setup check, watch and
/// rollback. Each goes only with an open session, is logged once, never retried, and carries
/// neither token-shaped text nor the session token itself. Event-loop thread only.
class ControllerReports {
 public:
  struct Deps {
    base::Clock& clock;
    QString platform;
    QString osVersion;
    std::function<SettingsPtr()> settings;
    std::function<void(SettingsPtr)> updateSettings;
    /// The open session's REST client and token; none while logged out.
    std::function<std::shared_ptr<const TovrinApi>()> api;
    std::function<QString()> token;
    /// Start-up sets it after the controller is made; none until then (or on this platform).
    std::function<UpdateController*()> update;
  };

  explicit ControllerReports(Deps deps);

  void health(const HealthOutcome& outcome, const QString& context);
  void watch(const WatchReport& report);
  void setup(const QString& name, const QString& message, const QStringList& lines);
  /// "Tovrin <failed> did not start: <reason>; back on <running>" with today's log.
  void rollback(QString failed, QString running, QString reason);

  /// The platform name and the operating system's version text.
  QString osLine() const;

  static constexpr std::size_t kWatchSentKept = 5;
  /// The markers of the last watch reports, oldest first.
  const std::deque<WatchReportSent>& watchSent() const { return watchSent_; }

 private:
  /// Lets the key through the daily limit shared with the setup reports; stores the map it changed.
  bool allow(const QString& key);
  using Posted = std::function<void(std::optional<qint64> id)>;
  void post(NewReport report, QString sentLine, QString failedLine, Posted posted = {});
  QCoro::Task<void> postNow(NewReport report, QString sentLine, QString failedLine, Posted posted);
  QCoro::Task<void> rollbackNow(QString failed, QString running, QString reason);

  Deps deps_;
  Logger log_{"app"};
  std::deque<WatchReportSent> watchSent_;
  // A post that ends after this object is gone leaves no trace.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tovrin::app
