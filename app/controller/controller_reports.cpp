/*
 * Builds problem reports, removes secrets from their text and posts them in detached coroutines.
 * Health and setup reports first pass allow(), whose record lives in the settings and so carries
 * over between runs; watch reports skip it and leave a marker instead. These three share post()
 * and postNow(), while a rollback has its own coroutine because its cleanup must follow whether or
 * not the report went out. Code after a co_await checks alive_ before it touches this object.
 */
#include "app/controller/controller_reports.h"

#include <utility>

#include "app/controller/app_controller.h"
#include "app/controller/report_text.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/update/start_check.h"
#include "app/update/update_controller.h"

namespace tovrin::app {

ControllerReports::ControllerReports(Deps deps) : deps_(std::move(deps)) {}

QString ControllerReports::osLine() const {
  const QString& platform = deps_.platform;
  return deps_.osVersion.isEmpty() ? platform : platform + QLatin1Char(' ') + deps_.osVersion;
}

// The limiter is rebuilt from the settings on each call and written back if it changed. This
// happens before the post, and a post that fails afterwards does not give the key back.
bool ControllerReports::allow(const QString& key) {
  const SettingsPtr s = deps_.settings();
  HealthReportLimiter::Reported reported;
  for (const auto& [k, day] : s->healthReported)
    reported.emplace_back(k, day);
  HealthReportLimiter limiter(std::move(reported), 10);
  const bool allowed = limiter.allow(key, deps_.clock.now_ms());
  if (limiter.changed()) {
    LinkedMap<QString, QString> map;
    for (const auto& [k, day] : limiter.reported())
      map.set(k, day);
    deps_.updateSettings(s->copyWith({.healthReported = map}));
  }
  return allowed;
}

void ControllerReports::health(const HealthOutcome& outcome, const QString& context) {
  // Checked before allow(), so a report that cannot go out while logged out does not use up the
  // limit.
  if (!deps_.api())
    return;
  if (!allow(healthReportKey(outcome))) {
    log_.info(QStringLiteral("health report held back: ") + outcome.finding + QStringLiteral(" (limit)"));
    return;
  }
  NewReport r;
  r.clientVersion = AppController::kClientVersion;
  r.os = osLine();
  r.context = context;
  r.message = healthReportMessage(outcome);
  r.log = healthReportLines(outcome);
  post(std::move(r), QStringLiteral("health report %1 sent"), QStringLiteral("health report not sent: "));
}

void ControllerReports::watch(const WatchReport& report) {
  if (!deps_.api())
    return;
  NewReport r;
  r.clientVersion = AppController::kClientVersion;
  r.os = osLine();
  r.gpu = report.gpu;
  r.context = QStringLiteral("stream-watch");
  r.message = report.message;
  r.log = report.lines;
  // The callback runs after the post has ended, when the caller's report may be gone, so it keeps
  // its own copy of the text.
  const QString message = report.message;
  post(std::move(r), QStringLiteral("watch report %1 sent"), QStringLiteral("watch report not sent: "),
       [this, message](std::optional<qint64> id) {
         // A failed post is recorded too, with no id. Adding comes before trimming: a sixth marker
         // pushes out the oldest and five remain.
         watchSent_.push_back(WatchReportSent{id, message});
         while (watchSent_.size() > kWatchSentKept)
           watchSent_.pop_front();
       });
}

void ControllerReports::setup(const QString& name, const QString& message, const QStringList& lines) {
  if (!deps_.api())
    return;
  if (!allow(QStringLiteral("setup|") + name)) {
    log_.info(QStringLiteral("setup report held back: ") + name + QStringLiteral(" (limit)"));
    return;
  }
  NewReport r;
  r.clientVersion = AppController::kClientVersion;
  r.os = osLine();
  r.context = QStringLiteral("setup-check");
  r.message = message + QStringLiteral(" (v") + AppController::kClientVersion + QLatin1Char(')');
  r.log = lines;
  post(std::move(r), QStringLiteral("setup report %1 sent"), QStringLiteral("setup report not sent: "));
}

void ControllerReports::post(NewReport report, QString sentLine, QString failedLine, Posted posted) {
  spawnNamed(postNow(std::move(report), std::move(sentLine), std::move(failedLine), std::move(posted)), log_,
             QStringLiteral("report failed"));
}

// The arguments are taken by value because they must live in the coroutine frame across the
// co_await. If the session has closed, it ends without a log line and without calling posted.
QCoro::Task<void> ControllerReports::postNow(NewReport report, QString sentLine, QString failedLine, Posted posted) {
  const std::shared_ptr<const TovrinApi> api = deps_.api();
  if (!api)
    co_return;
  // Whatever the text says, the session's own token never leaves in a report.
  const QString token = deps_.token();
  report.message = scrubReportText(report.message, token);
  report.log = scrubReportLines(report.log, token);
  report.gpu = scrubReportText(report.gpu, token);
  // Copied before the wait, since this object may be destroyed while the request is under way; the
  // lines up to the alive check use locals only.
  Logger log = log_;
  const std::weak_ptr<const bool> alive = alive_;
  std::optional<qint64> id;
  try {
    auto call = api->postReport(report);
    const ReportCreated created = co_await std::move(call);
    log.info(sentLine.arg(created.id));
    id = created.id;
  } catch (...) {
    // Only the exception's type name is logged here, not its message.
    log.warning(failedLine + exceptionTypeName(std::current_exception()));
  }
  // After a failure id is still empty, which is how the callback learns that nothing was sent. The
  // lifetime test comes first because the callback may capture this object.
  if (!alive.expired() && posted)
    posted(id);
}

void ControllerReports::rollback(QString failed, QString running, QString reason) {
  spawnNamed(rollbackNow(std::move(failed), std::move(running), std::move(reason)), log_,
             QStringLiteral("rollback report failed"));
}

QCoro::Task<void> ControllerReports::rollbackNow(QString failed, QString running, QString reason) {
  const std::weak_ptr<const bool> alive = alive_;
  const std::shared_ptr<const TovrinApi> api = deps_.api();
  UpdateController* update = deps_.update();
  Logger log = log_;
  if (api) {
    try {
      // readLog() returns a callable that may be empty, hence the test before the second call.
      // Without an updater or a reader the report goes out with the log made from an empty text.
      const QString text = update && update->readLog() ? update->readLog()() : QString();
      const QString token = deps_.token();
      NewReport r;
      r.clientVersion = AppController::kClientVersion;
      r.os = osLine();
      r.context = QStringLiteral("update-rollback");
      r.message = scrubReportText(QStringLiteral("Tovrin ") + failed + QStringLiteral(" did not start: ") + reason +
                                      QStringLiteral("; back on ") + running,
                                  token);
      r.log = scrubReportLines(rollbackLog(text, failed), token);
      auto call = api->postReport(r);
      const ReportCreated created = co_await std::move(call);
      log.info(QStringLiteral("rollback report %1 sent").arg(created.id));
    } catch (...) {
      log.warning(QStringLiteral("rollback report not sent: ") + errorDetailCore(std::current_exception()));
    }
  }
  // Reached with or without a session and after a failed post as well, so being logged out skips
  // the report but not the cleanup. The cleanup waits until the log has been read and the post has
  // ended.
  if (alive.expired() || !update || !update->onRolledBack())
    co_return;
  try {
    update->onRolledBack()();
  } catch (...) {
    log.warning(QStringLiteral("cleanup after a rollback failed: ") + errorDetailCore(std::current_exception()));
  }
}

}  // namespace tovrin::app
