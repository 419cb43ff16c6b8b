/*
 * Turns idle time, call state, do-not-disturb and the detected activity into a status and an
 * in-use flag, and sends both when one changes or a repeat is due. The status timer drives
 * `checkStatus`; a second timer drives `_sampleActivity`, whose result feeds the next status check
 * and, while the reporter is reporting, goes out as a frame of its own. The activity timer is not
 * started directly: `_activityTimerFollow` derives it from the status timer and the reporter, so
 * it has to run after either of them changes.
 */
#include "app/controller/presence.h"

#include <QPointer>

#include <stdexcept>

#include "app/net/task_spawn.h"

namespace tovrin::app {

namespace {

constexpr std::int64_t kAwayAfterMs = 600'000;
constexpr std::int64_t kInUseWithinMs = 120'000;

QString wireName(UserStatus status) {
  const auto wire = enumWire(status);
  return wire ? QString::fromLatin1(wire->data(), static_cast<qsizetype>(wire->size())) : QStringLiteral("unknown");
}

}  // namespace

UserStatus myStatusOf(bool dnd, std::optional<std::int64_t> idleMs, bool inCall, bool busy) {
  if (dnd)
    return UserStatus::dnd;
  // An unknown idle time counts as online. Without a call or activity, 599 999 ms idle is still
  // online and 600 000 ms is away.
  if (!idleMs || *idleMs < kAwayAfterMs || inCall || busy)
    return UserStatus::online;
  return UserStatus::away;
}

bool deviceInUse(std::optional<std::int64_t> idleMs, bool inCall, bool windowVisible) {
  // A call counts as use even with the window hidden. Otherwise the window must be visible and the
  // idle time unknown or below the limit: 119 999 ms is in use, 120 000 ms is not.
  return inCall || (windowVisible && (!idleMs || *idleMs < kInUseWithinMs));
}

Presence::Presence(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {}

Presence::~Presence() {
  if (statusTimer_)
    deps_.timers.cancel(*statusTimer_);
  if (activityTimer_)
    deps_.timers.cancel(*activityTimer_);
}

ActivityReporter& Presence::reporter() {
  // Built on first use with the share setting of that moment; later changes come in through
  // `setShare`. Without the hook, sharing starts off.
  if (!reporter_)
    reporter_.emplace(deps_.shareActivity ? deps_.shareActivity() : false);
  return *reporter_;
}

void Presence::spawn(QCoro::Task<void> task) {
  spawnNamed(std::move(task), Logger("app"), QStringLiteral("presence step failed"));
}

QCoro::Task<void> Presence::checkStatus() {
  if (!deps_.statusesSupported() || !deps_.linkReady())
    co_return;
  QPointer<Presence> self(this);
  // Taken before the wait, so an idle time read for one session is not sent in the next.
  const auto generation = deps_.generation();
  std::optional<std::int64_t> idle;
  if (deps_.idleSource) {
    try {
      idle = co_await deps_.idleSource->idleMs();
    } catch (const std::exception&) {
      // The source logs its own failure; an unreadable idle time counts as unavailable.
      idle.reset();
    }
  }
  if (!self || deps_.generation() != generation || !deps_.linkReady())
    co_return;

  bool busy = false;
  if (myActivity() || sampledActivity_)
    busy = true;
  else if (deps_.activitySource)
    busy = !sampledOnce_;  // never away before the first scan could say otherwise
  const bool call = deps_.inCall();
  const UserStatus status = myStatusOf(deps_.dnd(), idle, call, busy);
  const bool visible = !(deps_.windowHidden && deps_.windowHidden());
  const bool active = deviceInUse(idle, call, visible);

  const auto now = deps_.clock.monotonic_ms();
  // Only an active device repeats. If the last active frame went out at 10 000 ms, the next
  // unchanged one is due from 40 000 ms on; an inactive device stays silent until something
  // changes.
  const bool repeat = active && (!lastActiveSentMs_ || now - *lastActiveSentMs_ >= kActiveRepeatMs);
  if (status == lastStatus_ && active == lastActive_ && !repeat)
    co_return;
  const bool statusChanged = status != lastStatus_;
  lastStatus_ = status;
  lastActive_ = active;
  lastActiveSentMs_ = active ? std::optional(now) : std::nullopt;
  ClientStatus frame;
  frame.status = status;
  frame.active = active;
  deps_.send(frame);
  if (statusChanged) {
    log_.info(QStringLiteral("status: ") + wireName(status));
    deps_.notify();
  }
}

void Presence::onReady(bool statuses, bool activities) {
  // The reporter learns of the connection first because the timer calls below read `reporting()`.
  // The stop also clears the last sent values, so the first check on the new link sends even when
  // nothing has changed since the old one.
  reporter().connected(activities);
  _statusTimerStop();
  if (statuses) {
    _statusTimerStart();
    spawn(checkStatus());
  }
}

void Presence::onLinkLost() {
  reporter().disconnected();
  _activityTimerFollow();
  _statusTimerStop();
}

void Presence::setShare(bool share) {
  if (auto frame = reporter().setEnabled(share, deps_.clock.monotonic_ms())) {
    deps_.send(*frame);
    deps_.notify();
  }
  // Comes after `setEnabled`, since the new share setting can decide whether sampling is still
  // wanted.
  _activityTimerFollow();
}

void Presence::_statusTimerStart() {
  if (statusTimer_)
    return;
  QPointer<Presence> self(this);
  statusTimer_ = deps_.timers.start_repeating(kStatusPeriodMs, [self] {
    if (!self)
      return;
    spawn(self->checkStatus());
    // The check may run straight through and notify listeners, so the owner is tested again before
    // it is used.
    if (self)
      self->_activityTimerFollow();
  });
  _activityTimerFollow();
}

void Presence::_statusTimerStop() {
  if (statusTimer_)
    deps_.timers.cancel(*statusTimer_);
  statusTimer_.reset();
  lastStatus_.reset();
  lastActive_.reset();
  lastActiveSentMs_.reset();
  _activityTimerFollow();
}

void Presence::_activityTimerFollow() {
  // Sampling is wanted with sharing off too, as long as statuses are checked: a detected activity
  // keeps the user from being shown as away.
  const bool wanted = deps_.activitySource && (reporter().reporting() || statusTimer_.has_value());
  if (wanted && !activityTimer_) {
    QPointer<Presence> self(this);
    activityTimer_ = deps_.timers.start_repeating(kActivityPeriodMs, [self] {
      if (self)
        spawn(self->_sampleActivity());
    });
    // The first scan runs at once instead of after 10 s, because until it ends `checkStatus`
    // treats the user as busy.
    spawn(_sampleActivity());
  } else if (!wanted && activityTimer_) {
    deps_.timers.cancel(*activityTimer_);
    activityTimer_.reset();
  }
}

QCoro::Task<void> Presence::_sampleActivity() {
  if (!deps_.activitySource)
    co_return;
  QPointer<Presence> self(this);
  const auto generation = deps_.generation();
  std::optional<QString> name;
  std::exception_ptr failure;
  try {
    name = co_await deps_.activitySource->sample();
  } catch (...) {
    // Kept for later, so that owner and session are checked before the failure is logged through
    // `deps_`.
    failure = std::current_exception();
  }
  if (!self || deps_.generation() != generation)
    co_return;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      deps_.activitySource->logSampleFailure(e, !sampleFailLogged_);
    } catch (...) {
      deps_.activitySource->logSampleFailure(std::runtime_error("unknown error"), !sampleFailLogged_);
    }
    sampleFailLogged_ = true;
    name.reset();
  }
  const bool first = !sampledOnce_;
  sampledActivity_ = name;
  // Set after a failed scan as well; otherwise a source that keeps failing would hold the user
  // online for good. It must be set before the check below, which reads it.
  sampledOnce_ = true;
  if (first)
    spawn(checkStatus());
  if (!reporter().reporting())
    co_return;
  if (auto frame = reporter().sampled(name, deps_.clock.monotonic_ms())) {
    log_.info(QStringLiteral("activity: ") + name.value_or(QStringLiteral("nothing")));
    deps_.send(*frame);
    deps_.notify();
  }
}

}  // namespace tovrin::app
