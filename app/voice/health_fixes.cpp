// The health watch's line and what its buttons do: fixes through a guarded write, the
// alternative microphone, dismiss and undo.

#include <memory>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/voice/health_watch.h"
#include "base/timer_await.h"

namespace tovrin::app {

namespace {

constexpr std::int64_t kFixedHoldMs = 5000;
constexpr std::int64_t kVerifyAfterMs = 2000;
constexpr double kFixedVolume = 0.75;
constexpr std::int64_t kDuckingDoNothing = 3;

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

// The writes a fix runs, made outside the coroutines: GCC 12 mishandles capturing lambdas in
// coroutine bodies.
std::function<QCoro::Task<void>()> unmuteCall(std::shared_ptr<HealthIo> io, QString id) {
  return [io = std::move(io), id = std::move(id)] { return io->setMute(id, false); };
}
std::function<QCoro::Task<void>()> volumeCall(std::shared_ptr<HealthIo> io, QString id) {
  return [io = std::move(io), id = std::move(id)] { return io->setVolume(id, kFixedVolume); };
}
std::function<QCoro::Task<void>()> duckingCall(std::shared_ptr<HealthIo> io) {
  return [io = std::move(io)] { return io->setDuckingPreference(kDuckingDoNothing); };
}

}  // namespace

HealthWatch::ActivePtr HealthWatch::shownDevice() const {
  return device_ && !dismissed_.count(device_->finding) ? device_ : nullptr;
}

HealthLineModel HealthWatch::lineFor(const Active& active) const {
  HealthLineModel line;
  line.finding = active.finding;
  line.text = findingText(active.finding, active.deviceName, consent_.deniedToggle());
  line.fixLabel = fixLabelFor(active.finding);
  if ((active.finding == HealthFinding::micNoAudio || active.finding == HealthFinding::micSilent) && otherMic_) {
    line.altLabel = useMicrophoneLabel(otherMic_->name);
  }
  return line;
}

bool HealthWatch::restartOffered() const {
  return (!afterRestart_ || gameBack_) && !restartFailed_;
}

std::optional<HealthLineModel> HealthWatch::conflictLine() const {
  if (!conflict_ || dismissed_.count(conflict_->finding)) {
    return std::nullopt;
  }
  HealthLineModel line;
  line.finding = conflict_->finding;
  switch (conflict_->finding) {
    case HealthFinding::gameCut:
      if (restartFailed_) {
        line.text = UserLine::fixed(TextKey::healthRestartFailedText);
      } else if (afterRestart_ && !gameBack_) {
        line.text = UserLine::bound(TextKey::healthGameCutAgainText, conflict_->deviceName);
      } else {
        line.text = UserLine::bound(TextKey::healthGameCutText, conflict_->deviceName);
        line.fixLabel = fixLabelFor(HealthFinding::gameCut);
      }
      break;
    case HealthFinding::handsFree:
      line.text = findingText(HealthFinding::handsFree, conflict_->deviceName);
      if (conflictMic_) {
        line.altLabel = useMicrophoneLabel(conflictMic_->name);
      }
      break;
    default:
      line.text = findingText(conflict_->finding, conflict_->deviceName);
      line.fixLabel = fixLabelFor(conflict_->finding);
      break;
  }
  return line;
}

std::optional<HealthLineModel> HealthWatch::line() const {
  if (fixedFinding_) {
    HealthLineModel line;
    line.finding = *fixedFinding_;
    line.text = fixedText_.value_or(UserLine::fixed(TextKey::healthFixedLine));
    line.undo = lastChange_.has_value();
    line.done = true;
    return line;
  }
  if (const ActivePtr shown = shownDevice()) {
    return lineFor(*shown);
  }
  return conflictLine();
}

void HealthWatch::showFixed(HealthFinding finding) {
  fixedFinding_ = finding;
  fixedText_.reset();
  holdFixed();
  notify();
}

void HealthWatch::holdFixed() {
  if (holdTimer_) {
    timers_.cancel(*holdTimer_);
  }
  holdTimer_ = timers_.start(kFixedHoldMs, [this] {
    holdTimer_.reset();
    clearFixed();
    notify();
  });
}

void HealthWatch::clearFixed() {
  if (holdTimer_) {
    timers_.cancel(*holdTimer_);
    holdTimer_.reset();
  }
  fixedFinding_.reset();
  fixedText_.reset();
  lastChange_.reset();
}

QCoro::Task<void> HealthWatch::fix() {
  ++generation_;
  const ActivePtr shown = shownDevice();
  if (!shown) {
    QCoro::Task<void> fixing = fixConflict();
    co_await std::move(fixing);
    co_return;
  }
  const std::shared_ptr<HealthIo> io = deps_.io;
  switch (shown->finding) {
    case HealthFinding::micMuted:
    case HealthFinding::speakerMuted: {
      if (!shown->deviceId) {
        break;
      }
      const bool mic = shown->finding == HealthFinding::micMuted;
      const QString id = *shown->deviceId;
      std::function<QCoro::Task<void>()> call = unmuteCall(io, id);
      QCoro::Task<void> writing = write(shown, mic ? WindowsChangeKind::micUnmute : WindowsChangeKind::speakerUnmute,
                                        id, shown->deviceName, ChangeValue(true), ChangeValue(false), std::move(call));
      co_await std::move(writing);
      break;
    }
    case HealthFinding::micVolumeZero:
    case HealthFinding::speakerVolumeZero: {
      if (!shown->deviceId) {
        break;
      }
      const bool mic = shown->finding == HealthFinding::micVolumeZero;
      const std::optional<EndpointHealth>& health = mic ? micHealth_ : speakerHealth_;
      const double before = health ? health->volume : 0.0;
      const QString id = *shown->deviceId;
      std::function<QCoro::Task<void>()> call = volumeCall(io, id);
      QCoro::Task<void> writing =
          write(shown, mic ? WindowsChangeKind::micVolume : WindowsChangeKind::speakerVolume, id, shown->deviceName,
                ChangeValue(before), ChangeValue(kFixedVolume), std::move(call));
      co_await std::move(writing);
      break;
    }
    case HealthFinding::micBlocked: {
      shown->fixed = true;
      note(QStringLiteral("opened Windows microphone privacy"));
      QCoro::Task<void> opening = io->openPage(SystemPage::micPrivacy);
      co_await std::move(opening);
      break;
    }
    case HealthFinding::micNoAudio: {
      shown->fixed = true;
      note(QStringLiteral("opened Sound settings"));
      QCoro::Task<void> opening = io->openPage(SystemPage::soundControlPanel);
      co_await std::move(opening);
      break;
    }
    default:
      break;
  }
}

QCoro::Task<void> HealthWatch::fixConflict() {
  if (!conflict_ || conflict_->dismissed) {
    co_return;
  }
  const ActivePtr active = conflict_;
  const std::shared_ptr<bool> alive = alive_;
  if (active->finding == HealthFinding::gameCut) {
    if (!restartOffered() || !deps_.restart) {
      co_return;
    }
    active->fixed = true;
    note(QStringLiteral("Restart Tovrin"));
    std::exception_ptr failure;
    try {
      QCoro::Task<void> restarting = deps_.restart();
      co_await std::move(restarting);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive || !failure) {
      co_return;
    }
    log().warning(QStringLiteral("health: restart failed: ") + exceptionTypeName(failure));
    note(QStringLiteral("restart failed: ") + healthErrorDetail(failure));
    restartFailed_ = true;
    end(active, QStringLiteral("restart failed"));
    notify();
    co_return;
  }
  if (active->finding == HealthFinding::duck) {
    const std::shared_ptr<HealthIo> io = deps_.io;
    const std::optional<std::int64_t> preference = io->duckingPreference();
    const ChangeValue before = preference ? ChangeValue(*preference) : ChangeValue(std::monostate{});
    std::function<QCoro::Task<void>()> call = duckingCall(io);
    QCoro::Task<void> writing =
        write(active, WindowsChangeKind::ducking, std::nullopt, QStringLiteral("Other sounds during calls"), before,
              ChangeValue(kDuckingDoNothing), std::move(call));
    co_await std::move(writing);
  }
}

QCoro::Task<void> HealthWatch::write(ActivePtr active, WindowsChangeKind kind, std::optional<QString> deviceId,
                                     QString label, ChangeValue before, ChangeValue after,
                                     std::function<QCoro::Task<void>()> call) {
  const std::shared_ptr<bool> alive = alive_;
  active->writing = true;
  WindowsChange change;
  change.kind = kind;
  change.device = std::move(deviceId);
  change.label = std::move(label);
  change.before = std::move(before);
  change.after = std::move(after);
  QCoro::Task<bool> inner = writeInner(change, std::move(call));
  const bool landed = co_await std::move(inner);
  if (!*alive) {
    co_return;
  }
  active->writing = false;
  if (!landed) {
    co_return;
  }
  change.at = clock_.now_ms();
  // Recorded even after the watch stopped: a change made in the sound server stays undoable.
  if (deps_.recordChange) {
    deps_.recordChange(change);
  }
  if (!running() || (device_ != active && conflict_ != active)) {
    co_return;
  }
  lastChange_ = change;
  note(QStringLiteral("changed in Windows: ") + change.reportText());
  active->fixed = true;
  resolved(active);
}

QCoro::Task<bool> HealthWatch::writeInner(WindowsChange change, std::function<QCoro::Task<void>()> call) {
  const std::shared_ptr<bool> alive = alive_;
  const QString kind = QLatin1String(windowsChangeKindName(change.kind));
  std::exception_ptr failure;
  try {
    QCoro::Task<void> writing = call();
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) {
    co_return false;
  }
  if (!failure) {
    co_return true;
  }
  if (isTimeoutFailure(failure)) {
    note(kind + QStringLiteral(" timed out; reading it again"));
    // Verified also after a stop: a late change must still reach the record.
    co_await base::delay(timers_, kVerifyAfterMs);
    if (!*alive) {
      co_return false;
    }
    QCoro::Task<std::optional<bool>> checking = changeHolds(change, changeIo_);
    const std::optional<bool> holds = co_await std::move(checking);
    if (!*alive) {
      co_return false;
    }
    if (holds == true) {
      note(kind + QStringLiteral(" landed after the timeout"));
      co_return true;
    }
    note(kind + QStringLiteral(" failed: it did not land"));
    log().warning(QStringLiteral("health fix failed: timed out"));
    co_return false;
  }
  note(kind + QStringLiteral(" failed: ") + healthErrorDetail(failure));
  log().warning(QStringLiteral("health fix failed: ") + exceptionTypeName(failure));
  co_return false;
}

QCoro::Task<void> HealthWatch::alt() {
  ActivePtr target = shownDevice();
  std::optional<Suggestion> suggestion = otherMic_;
  if (!target) {
    target = conflict_ && !dismissed_.count(conflict_->finding) ? conflict_ : nullptr;
    suggestion = conflictMic_;
  }
  if (!target || !suggestion) {
    co_return;
  }
  target->fixed = true;
  note(QStringLiteral("switched to ") + logSafe(suggestion->name));
  if (deps_.switchMicrophone) {
    deps_.switchMicrophone(suggestion->id);
  }
  if (running()) {
    rules_.restart();
  }
}

void HealthWatch::dismiss() {
  if (fixedFinding_) {
    clearFixed();
    notify();
    return;
  }
  ActivePtr target = shownDevice();
  if (!target && conflict_ && !dismissed_.count(conflict_->finding)) {
    target = conflict_;
  }
  if (!target) {
    return;
  }
  target->dismissed = true;
  dismissed_.insert(target->finding);
  if (target->finding == HealthFinding::handsFree && target->deviceId && deps_.addDismissedKey) {
    deps_.addDismissedKey(QStringLiteral("handsFree|") + *target->deviceId);
  }
  note(QStringLiteral("dismissed"));
  notify();
}

QCoro::Task<void> HealthWatch::undo() {
  if (!lastChange_) {
    co_return;
  }
  const WindowsChange change = *lastChange_;
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<UndoResult> undoing = undoChange(change, changeIo_);
  const UndoResult result = co_await std::move(undoing);
  if (!*alive) {
    co_return;
  }
  note(QStringLiteral("undo ") + QLatin1String(windowsChangeKindName(change.kind)) + QStringLiteral(": ") +
       QLatin1String(undoResultName(result)));
  if (result != UndoResult::failed && deps_.forgetChange) {
    deps_.forgetChange(change);
  }
  if (!running()) {
    co_return;
  }
  lastChange_.reset();
  rules_.restart();
  if (result == UndoResult::undone) {
    clearFixed();
  } else if (fixedFinding_) {
    fixedText_ = undoResultLine(result);
    holdFixed();
  }
  notify();
}

}  // namespace tovrin::app
