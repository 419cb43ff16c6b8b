/*
 * Runs the update work as coroutines on the event loop. A check fetches a manifest and may store
 * it as the offer, update() installs that offer, and a watched start is confirmed by timer or at
 * quit. The offer, the skipped version and the failed version together decide what offered()
 * reports. Since the controller can be destroyed while a coroutine is suspended, each one that
 * uses members after waiting first looks at its own copy of alive_.
 */
#include "app/update/update_controller.h"

#include <QPointer>

#include <utility>

#include "app/net/error_detail.h"
#include "app/update/update_exception.h"
#include "app/update/update_log.h"
#include "base/timer_await.h"

namespace tovrin::app {

// A rollback notice given directly in the options wins over the one in the start outcome. The
// clock and timers are held by reference and must outlive the controller.
UpdateController::UpdateController(InstallFn install, FetchFn fetch, base::Clock& clock, base::Timers& timers,
                                   Options options, QObject* parent)
    : QObject(parent),
      install_(std::move(install)),
      fetch_(std::move(fetch)),
      clock_(clock),
      timers_(timers),
      options_(std::move(options)),
      rolledBack_(options_.rolledBack ? options_.rolledBack : options_.startOutcome.rolledBack) {}

UpdateController::~UpdateController() {
  *alive_ = false;
}

// The task is passed as a parameter because parameters live in the coroutine frame; a capture
// would die with the temporary lambda at the first suspension.
void UpdateController::spawn(QCoro::Task<void> task) {
  // Fire and forget: the task runs on; what escapes it is logged, never thrown into the loop.
  [](QCoro::Task<void> t) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (const std::exception& e) {
      qCWarning(lcUpdate).noquote() << QStringLiteral("update task failed: ") + errorDetailCore(e);
    }
  }(std::move(task));
}

void UpdateController::start() {
  // Calling start() again keeps the running six-hour period but still checks at once.
  if (!periodic_.running())
    periodic_.start_repeating(kPeriodMs, [this] { spawn(check()); });
  spawn(check());
  armConfirm();
}

void UpdateController::stop() {
  periodic_.cancel();
}

QCoro::Task<UpdateCheck> UpdateController::runCheck() {
  // No new fetch begins during an install, and update() cannot have started without an offer,
  // hence this answer.
  if (installing_)
    co_return UpdateCheck::available;
  const auto alive = alive_;
  std::optional<AppManifest> manifest;
  try {
    manifest = co_await fetch_();
  } catch (const ManifestRefused& refused) {
    if (!*alive)
      co_return UpdateCheck::refused;
    lastRefusal_ = refused;
    if (refused.kind() == RefusedKind::foreignFile) {
      qCWarning(lcUpdate, "check refused: file not https on the server's host");
    } else {
      qCWarning(lcUpdate).noquote() << QStringLiteral("check refused: redirect (%1 to %2)")
                                           .arg(refused.status().value_or(0))
                                           .arg(refused.target().value_or(QStringLiteral("?")));
    }
    co_return UpdateCheck::refused;
  } catch (const std::exception& e) {
    qCInfo(lcUpdate).noquote() << QStringLiteral("check failed: ") + errorDetailCore(e);
    co_return UpdateCheck::failed;
  }
  if (!*alive)
    co_return UpdateCheck::failed;
  // Any fetch that ends without an exception clears the last refusal, even a 404; a plain failure
  // leaves it in place.
  lastRefusal_.reset();
  if (!manifest) {
    qCInfo(lcUpdate, "check: no manifest (404)");
    co_return UpdateCheck::none;
  }
  if (!isNewer(manifest->version, options_.currentVersion)) {
    qCInfo(lcUpdate, "check: up to date");
    co_return UpdateCheck::upToDate;
  }
  if (manifest->version == failedVersion_) {
    qCInfo(lcUpdate).noquote() << QStringLiteral("check: skipped ") + manifest->version +
                                      QStringLiteral(", it did not start here");
    co_return UpdateCheck::failedBefore;
  }
  qCInfo(lcUpdate).noquote() << QStringLiteral("check: ") + manifest->version + QStringLiteral(" offered, running ") +
                                    options_.currentVersion;
  // Finding the same version again keeps the existing offer and its install error, and sends no
  // signal.
  if (!offeredManifest_ || offeredManifest_->version != manifest->version) {
    offeredManifest_ = std::move(manifest);
    installError_.reset();
    emit changed();
  }
  co_return UpdateCheck::available;
}

QCoro::Task<void> UpdateController::check() {
  co_await runCheck();
}

QCoro::Task<void> UpdateController::checkNow() {
  // A second call returns at once and does not wait for the first one's result.
  if (checkState_ == UpdateCheck::checking)
    co_return;
  checkState_ = UpdateCheck::checking;
  emit changed();
  const auto alive = alive_;
  const UpdateCheck result = co_await runCheck();
  if (!*alive)
    co_return;
  checkState_ = result;
  // Only this path sets the flag, so a periodic check does not bring back a version that was put
  // off.
  if (result == UpdateCheck::available)
    reoffered_ = true;
  emit changed();
}

// A failed version outranks everything; reoffered_ lifts only a skip. With 2.1 skipped, an offer
// of 2.1 stays hidden until checkNow() finds it again, while 2.2 shows at once.
bool UpdateController::offered() const {
  if (!offeredManifest_ || offeredManifest_->version == failedVersion_)
    return false;
  if (offeredManifest_->version == skippedVersion_)
    return reoffered_;
  return true;
}

std::optional<QString> UpdateController::later() {
  if (!offeredManifest_ || installing_)
    return std::nullopt;
  skippedVersion_ = offeredManifest_->version;
  reoffered_ = false;
  emit changed();
  return skippedVersion_;
}

// A version already skipped in this run wins over the restored one; the return value is the one in
// force.
std::optional<QString> UpdateController::restoreSkipped(const std::optional<QString>& version) {
  if (!skippedVersion_)
    skippedVersion_ = version;
  return skippedVersion_;
}

std::optional<QString> UpdateController::restoreFailed(const std::optional<QString>& version) {
  if (!failedVersion_)
    failedVersion_ = version;
  return failedVersion_;
}

// Unlike restoreFailed(), this replaces a version already set.
void UpdateController::setFailedVersion(const QString& version) {
  failedVersion_ = version;
  emit changed();
}

void UpdateController::dismissRolledBack() {
  rolledBack_.reset();
  emit changed();
}

QCoro::Task<void> UpdateController::update() {
  if (!offeredManifest_ || installing_ || offeredManifest_->version == failedVersion_)
    co_return;
  installing_ = true;
  installError_.reset();
  installProgress_ = 0.0;
  emit changed();
  const auto alive = alive_;
  // The install function owns the progress callback and may call it after the controller is gone.
  QPointer<UpdateController> self(this);
  std::function<void(double)> progress = [self](double value) {
    if (!self)
      return;
    self->installProgress_ = value;
    emit self->changed();
  };
  // Copied because a check already waiting for its fetch can replace the offer while the install
  // runs.
  const AppManifest manifest = *offeredManifest_;
  std::optional<UserLine> error;
  try {
    co_await install_(manifest, std::move(progress));
  } catch (const UpdateException& e) {
    error = e.line();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    qCWarning(lcUpdate).noquote() << QStringLiteral("update failed: ") + updateDetailOf(failure);
    error = updateLineOf(failure);
  }
  if (!*alive)
    co_return;
  // Success leaves this empty. Failures end here as a line to show and do not reach the caller.
  installError_ = error;
  installing_ = false;
  installProgress_.reset();
  emit changed();
}

// Reached from both start() and screenShown(); the first call fixes the arming time and later ones
// do not restart the delay.
void UpdateController::armConfirm() {
  if (options_.startOutcome.kind != StartKind::watched || !options_.confirm || armedAtMs_)
    return;
  armedAtMs_ = clock_.monotonic_ms();
  confirmTimer_.start(kConfirmAfterMs, [this] { spawn(confirmOnce(false)); });
}

QCoro::Task<void> UpdateController::atQuit() {
  co_await confirmOnce(true);
}

QCoro::Task<void> UpdateController::confirmOnce(bool atQuit) {
  // confirmed_ stays false after failed attempts, so a later quit can still try once more. Before
  // arming, a quit writes nothing.
  if (!armedAtMs_ || !options_.confirm || confirmed_)
    co_return;
  // One confirmation at a time: a second caller (the quit) waits for the one under way.
  if (confirming_) {
    // Copied out because the first caller empties confirming_ before completing it.
    const base::Completion<> underWay = *confirming_;
    co_await underWay;
    co_return;
  }
  confirming_.emplace();
  const auto alive = alive_;
  co_await confirmNow(atQuit);
  if (*alive) {
    // Emptied before complete(), so code resumed by it finds no confirmation under way.
    base::Completion<> ended = *std::exchange(confirming_, std::nullopt);
    ended.complete();
  }
}

QCoro::Task<void> UpdateController::confirmNow(bool atQuit) {
  confirmTimer_.cancel();
  // Measured once, so retries report the same value: armed at 5000 and fired at 15000 gives 10000.
  const std::int64_t afterMs = clock_.monotonic_ms() - *armedAtMs_;
  const auto alive = alive_;
  for (int attempt = 1;; ++attempt) {
    try {
      options_.confirm(afterMs, atQuit);
      confirmed_ = true;
      // Skipped at quit, when the delayed callback would have no running loop to wait for.
      if (!atQuit && options_.onConfirmed) {
        QPointer<UpdateController> self(this);
        timers_.start(kCleanupAfterMs, [self] {
          if (self)
            self->options_.onConfirmed();
        });
      }
      co_return;
    } catch (const std::exception& e) {
      qCWarning(lcUpdate).noquote() << QStringLiteral("confirm failed: ") + errorDetailCore(e);
    }
    // A timed confirmation tries three times, 2 s apart, then gives up; at quit there is a single
    // attempt, so shutdown is not held up by retries started here.
    if (atQuit || attempt >= 3)
      co_return;
    co_await base::delay(timers_, kConfirmRetryMs);
    if (!*alive)
      co_return;
  }
}

}  // namespace tovrin::app
