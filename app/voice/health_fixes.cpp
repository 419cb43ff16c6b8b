// The health watch's "Fixed." confirmation and Undo, and the guarded writes: a write that timed
// out is read again before it counts as failed.

#include "app/voice/health_fixes.h"

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_tools.h"
#include "base/timer_await.h"

namespace tovrin::app {

namespace {

constexpr std::int64_t kFixedHoldMs = 5000;
constexpr std::int64_t kVerifyAfterMs = 2000;

// The logger is built at the first call, not during static initialization.
const Logger& log() {
  static const Logger logger("health");
  return logger;
}

const char* undoResultName(UndoResult result) {
  switch (result) {
    case UndoResult::undone:
      return "undone";
    case UndoResult::changedSince:
      return "changedSince";
    case UndoResult::failed:
      break;
  }
  return "failed";
}

UserLine undoResultLine(UndoResult result) {
  switch (result) {
    case UndoResult::undone:
      return UserLine::fixed(TextKey::undoneLine);
    case UndoResult::changedSince:
      return UserLine::fixed(TextKey::changedSinceLine);
    case UndoResult::failed:
      break;
  }
  return UserLine::fixed(TextKey::undoFailedLine);
}

}  // namespace

// in_ is declared before changeIo_ and holdTimer_ and so is filled first; both dereference its
// pointers, so `io` and `timers` must not be null.
HealthFixes::HealthFixes(HealthFixesInputs inputs)
    : in_(std::move(inputs)), changeIo_(*in_.io), holdTimer_(*in_.timers) {}

// Suspended coroutines hold their own reference to this flag and test it after each wait, before
// they touch a member.
HealthFixes::~HealthFixes() {
  *alive_ = false;
}

// The Undo button shows exactly while a change is on offer, and the text is "Fixed." until undo()
// puts its result there.
std::optional<HealthLineModel> HealthFixes::line() const {
  if (!fixedFinding_) {
    return std::nullopt;
  }
  HealthLineModel line;
  line.finding = *fixedFinding_;
  line.text = fixedText_.value_or(UserLine::fixed(TextKey::healthFixedLine));
  line.undo = lastChange_.has_value();
  line.done = true;
  return line;
}

// Leaves lastChange_ alone, so a change offered before this call already has its Undo when
// changed() runs.
void HealthFixes::showFixed(HealthFinding finding) {
  fixedFinding_ = finding;
  fixedText_.reset();
  hold();
  in_.changed();
}

void HealthFixes::hold() {
  // Cleared before changed(), so that whoever then asks line() gets none.
  holdTimer_.start(kFixedHoldMs, [this] {
    clear();
    in_.changed();
  });
}

void HealthFixes::clear() {
  holdTimer_.cancel();
  fixedFinding_.reset();
  fixedText_.reset();
  lastChange_.reset();
}

QCoro::Task<std::optional<WindowsChange>> HealthFixes::write(WindowsChange change,
                                                             std::function<QCoro::Task<void>()> call) {
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<bool> inner = writeInner(change, std::move(call));
  const bool landed = co_await std::move(inner);
  // The flag comes first: after destruction not even in_ may be read.
  if (!*alive || !landed) {
    co_return std::nullopt;
  }
  // Stamped once the write has landed, so the time excludes the wait; the record and the caller
  // get the same stamp.
  change.at = in_.clock->now_ms();
  if (in_.recordChange) {
    in_.recordChange(change);
  }
  co_return change;
}

// Returns true if the call succeeds, or if it times out but a later read finds the change in
// place. Any other failure is noted, logged and returned as false.
QCoro::Task<bool> HealthFixes::writeInner(WindowsChange change, std::function<QCoro::Task<void>()> call) {
  const std::shared_ptr<bool> alive = alive_;
  const QString kind = QLatin1String(windowsChangeKindName(change.kind));
  auto writing = caughtCall(std::move(call));
  // The failure is kept as a value because co_await is not allowed inside a catch handler, and the
  // reread below has to wait.
  const base::Caught<void> written = co_await std::move(writing);
  const std::exception_ptr failure = written.error();
  if (!*alive) {
    co_return false;
  }
  if (!failure) {
    co_return true;
  }
  // A timeout does not tell whether the change took effect, so it alone leads to a second look
  // after 2 s.
  if (isTimeoutFailure(failure)) {
    in_.note(kind + QStringLiteral(" timed out; reading it again"));
    // Verified also after a stop: a late change must still reach the record.
    co_await base::delay(*in_.timers, kVerifyAfterMs);
    if (!*alive) {
      co_return false;
    }
    QCoro::Task<std::optional<bool>> checking = changeHolds(change, changeIo_);
    const std::optional<bool> holds = co_await std::move(checking);
    if (!*alive) {
      co_return false;
    }
    // An empty answer, where the state could not be told, counts as not landed.
    if (holds == true) {
      in_.note(kind + QStringLiteral(" landed after the timeout"));
      co_return true;
    }
    in_.note(kind + QStringLiteral(" failed: it did not land"));
    log().warning(QStringLiteral("health fix failed: timed out"));
    co_return false;
  }
  in_.note(kind + QStringLiteral(" failed: ") + healthErrorDetail(failure));
  log().warning(QStringLiteral("health fix failed: ") + exceptionTypeName(failure));
  co_return false;
}

QCoro::Task<void> HealthFixes::undo() {
  if (!lastChange_) {
    co_return;
  }
  // Copied because the hold timer can run clear() while the undo is awaited.
  const WindowsChange change = *lastChange_;
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<UndoResult> undoing = undoChange(change, changeIo_);
  const UndoResult result = co_await std::move(undoing);
  if (!*alive) {
    co_return;
  }
  in_.note(QStringLiteral("undo ") + QLatin1String(windowsChangeKindName(change.kind)) + QStringLiteral(": ") +
           QLatin1String(undoResultName(result)));
  // A failed undo keeps its record; after the other two results there is nothing left to undo.
  if (result != UndoResult::failed && in_.forgetChange) {
    in_.forgetChange(change);
  }
  // After a stop the record is still brought up to date, but no line is shown and no rule
  // restarted.
  if (!in_.running()) {
    co_return;
  }
  lastChange_.reset();
  in_.restartRules();
  if (result == UndoResult::undone) {
    // Success removes the confirmation at once. Otherwise the line, if it still shows, takes the
    // result's text for another 5 s, now without Undo.
    clear();
  } else if (fixedFinding_) {
    fixedText_ = undoResultLine(result);
    hold();
  }
  in_.changed();
}

}  // namespace tovrin::app
