/*
 * Finds a microphone that hears the user and offers fixes for Windows settings that silence the
 * microphone or speaker. start() looks up the device ids, reads their Windows state and opens a
 * probe; a repeating timer then drives read() until finish() picks a microphone or reports that
 * nothing was heard. The object can be closed or destroyed during a co_await, so coroutines copy
 * alive_ beforehand and check it together with closed_ before they touch members again.
 * generation_ separates overlapping listening rounds. Fix lines are rebuilt from the last Windows
 * readings, so a successful fix is followed by a new reading.
 */
#include "app/setup/setup_check.h"

#include <algorithm>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"
#include "base/timer_await.h"

namespace tovrin::app {

namespace {

// Least voice time a microphone needs before pickMic() considers it.
constexpr int kPickVoiceMs = 500;
// Higher than kPickVoiceMs, so the microphone that triggers the early end normally has enough
// voice to be picked.
constexpr int kEarlyEndVoiceMs = 1000;
// Listening continues this long after the trigger, which gives other microphones time to gather
// voice too.
constexpr std::int64_t kEarlyEndAfterMs = 2000;
constexpr std::int64_t kVerifyAfterMs = 2000;
// A volume at or below this counts as zero, so a slider left at 1 % is also offered a fix.
constexpr double kZeroVolume = 0.02;
constexpr double kFixedVolume = 0.75;

const Logger& log() {
  static const Logger logger("setup");
  return logger;
}

// Builds one report line per microphone, such as "Mic: voice 600 ms, sound 900 ms, Bluetooth". The
// name passes through logSafe() because the line goes into a report.
QString levelLine(const ProbeLevel& l) {
  QString line = logSafe(l.name) + QStringLiteral(": voice ") + QString::number(l.voiceMs) +
                 QStringLiteral(" ms, sound ") + QString::number(l.soundMs) + QStringLiteral(" ms");
  if (l.onlyZeros) {
    line += QStringLiteral(", only zeros");
  }
  if (l.failed) {
    line += QStringLiteral(", failed");
  }
  if (l.bluetooth) {
    line += QStringLiteral(", Bluetooth");
  }
  return line;
}

// A hands-free line gets no fix label, because fixItem() has no action for that finding.
HealthLineModel itemLine(HealthFinding finding, const QString& name, const std::optional<QString>& blockedSwitch = {}) {
  HealthLineModel line;
  line.finding = finding;
  line.text = findingText(finding, name, blockedSwitch);
  line.fixLabel = finding == HealthFinding::handsFree ? std::nullopt : fixLabelFor(finding);
  return line;
}

bool anyBluetooth(const std::vector<EndpointHealth>& mics) {
  return std::any_of(mics.begin(), mics.end(), [](const EndpointHealth& e) { return e.bluetooth; });
}

}  // namespace

// The microphone matching micId wins once it has enough voice, even if another heard more, and is
// returned without an id. Otherwise the one with most voice is returned with its id. With A as
// micId at 600 ms and B at 900 ms, A wins; with A at 400 ms, B does.
std::optional<MicPick> pickMic(const std::vector<ProbeLevel>& levels, const std::optional<QString>& micId) {
  std::vector<ProbeLevel> candidates;
  std::copy_if(levels.begin(), levels.end(), std::back_inserter(candidates),
               [](const ProbeLevel& l) { return !l.failed && l.voiceMs >= kPickVoiceMs; });
  if (candidates.empty()) {
    return std::nullopt;
  }
  for (const auto& c : candidates) {
    if (micId && c.id == *micId) {
      return MicPick{std::nullopt, c.name};
    }
  }
  // A stable sort keeps the probe's order between microphones with equal voice time.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ProbeLevel& a, const ProbeLevel& b) { return a.voiceMs > b.voiceMs; });
  return MicPick{candidates.front().id, candidates.front().name};
}

SetupCheck::SetupCheck(SetupCheckDeps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {}

// Coroutines still suspended hold their own copy of this shared flag and learn from it that the
// members are gone.
SetupCheck::~SetupCheck() {
  *alive_ = false;
}

void SetupCheck::notifyListeners() {
  if (!closed_) {
    emit changed();
  }
}

// The stop runs detached, so callers need not be coroutines. The flag drops at once, before the
// probe has finished closing.
void SetupCheck::stopProbe() {
  probeOpen_ = false;
  detachTask(deps_.io->probeStop(), log(), QStringLiteral("probe stop"), LogLevel::fine);
}

// The ids come first because readWindows() needs them, and hasHeadset_ is set before listening
// because tryHeadset() depends on it.
QCoro::Task<void> SetupCheck::start() {
  const std::shared_ptr<bool> alive = alive_;
  if (deps_.inputLookup) {
    QCoro::Task<std::optional<QString>> looking = deps_.inputLookup();
    micId_ = co_await std::move(looking);
    if (!*alive || closed_) {
      co_return;
    }
  }
  if (deps_.outputLookup) {
    QCoro::Task<std::optional<QString>> looking = deps_.outputLookup();
    speakerId_ = co_await std::move(looking);
    if (!*alive || closed_) {
      co_return;
    }
  }
  QCoro::Task<std::vector<EndpointHealth>> listing = deps_.io->captureEndpoints();
  const std::vector<EndpointHealth> mics = co_await std::move(listing);
  if (!*alive || closed_) {
    co_return;
  }
  hasHeadset_ = anyBluetooth(mics);
  QCoro::Task<void> reading = readWindows();
  co_await std::move(reading);
  if (!*alive || closed_) {
    co_return;
  }
  // The first round leaves Bluetooth out; tryHeadset() is what brings it in.
  QCoro::Task<void> listening = listen(false);
  co_await std::move(listening);
}

// Does nothing during a running round. Once the headset has been tried, later rounds keep
// including it.
QCoro::Task<void> SetupCheck::retry() {
  if (step_ == SetupStep::listening) {
    co_return;
  }
  QCoro::Task<void> listening = listen(headsetTried_);
  co_await std::move(listening);
}

QCoro::Task<void> SetupCheck::tryHeadset() {
  if (step_ != SetupStep::heardNothing || !hasHeadset_ || headsetTried_) {
    co_return;
  }
  // Set before listening, so a second call is refused and a later retry() still includes the
  // headset.
  headsetTried_ = true;
  QCoro::Task<void> listening = listen(true);
  co_await std::move(listening);
}

// Both readings stay in locals until the last one is done, so the two members change together. A
// device without an id is stored as none, which removes its lines.
QCoro::Task<void> SetupCheck::readWindows() {
  const std::shared_ptr<bool> alive = alive_;
  std::optional<EndpointHealth> mic;
  if (micId_) {
    QCoro::Task<std::optional<EndpointHealth>> reading = deps_.io->endpoint(*micId_, true);
    mic = co_await std::move(reading);
    if (!*alive || closed_) {
      co_return;
    }
  }
  std::optional<EndpointHealth> speaker;
  if (speakerId_) {
    QCoro::Task<std::optional<EndpointHealth>> reading = deps_.io->endpoint(*speakerId_, false);
    speaker = co_await std::move(reading);
    if (!*alive || closed_) {
      co_return;
    }
  }
  mic_ = mic;
  speaker_ = speaker;
  rebuildItems();
}

void SetupCheck::rebuildItems() {
  const QString micName = mic_ ? mic_->name : QString();
  const QString speakerName = speaker_ ? speaker_->name : QString();
  std::vector<HealthLineModel> items;
  if (mic_ && mic_->muted) {
    items.push_back(itemLine(HealthFinding::micMuted, micName));
  }
  // A muted device gets only the muted line. If its volume is zero as well, that line appears
  // after the unmute, when the state is read again.
  if (mic_ && !mic_->muted && mic_->volume <= kZeroVolume) {
    items.push_back(itemLine(HealthFinding::micVolumeZero, micName));
  }
  if (speaker_ && speaker_->muted) {
    items.push_back(itemLine(HealthFinding::speakerMuted, speakerName));
  }
  if (speaker_ && !speaker_->muted && speaker_->volume <= kZeroVolume) {
    items.push_back(itemLine(HealthFinding::speakerVolumeZero, speakerName));
  }
  if (mic_ && mic_->handsFree) {
    items.push_back(itemLine(HealthFinding::handsFree, QString()));
  }
  if (blocked_) {
    items.push_back(itemLine(HealthFinding::micBlocked, QString(), deps_.io->consent().deniedToggle()));
  }
  // Dismissal is remembered by finding, so a dismissed line does not return on a later rebuild.
  std::erase_if(items, [this](const HealthLineModel& l) { return dismissed_.count(l.finding) > 0; });
  items_ = std::move(items);
  notifyListeners();
}

QCoro::Task<void> SetupCheck::listen(bool bluetooth) {
  if (closed_) {
    co_return;
  }
  const std::shared_ptr<bool> alive = alive_;
  const std::shared_ptr<HealthIo> io = deps_.io;
  // Each round takes a new number, so a call that resumes after a newer one has started can tell
  // that it is outdated.
  const std::int64_t generation = ++generation_;
  timer_.cancel();
  elapsedMs_ = 0;
  deadlineMs_.reset();
  step_ = SetupStep::listening;
  notifyListeners();
  // The failure is captured as a value, so the code below still runs and can decide who closes the
  // probe.
  auto starting = caught(io->probeStart(bluetooth, {}));
  base::Caught<std::vector<ProbeLevel>> started = co_await std::move(starting);
  const std::exception_ptr failure = started.error();
  std::vector<ProbeLevel> levels = started.ok() ? std::move(started.value()) : std::vector<ProbeLevel>();
  if (!*alive) {
    // Disposed and gone while the probe opened: nobody else will close the microphones.
    if (!failure) {
      detachTask(io->probeStop(), log(), QStringLiteral("probe stop"), LogLevel::fine);
    }
    co_return;
  }
  // A failed start leaves the levels empty, so the round goes on to finish() and ends as heard
  // nothing.
  if (failure) {
    log().warning(QStringLiteral("probe did not start: ") + exceptionTypeName(failure));
  } else {
    probeOpen_ = true;
  }
  // close() ran while the probe was opening, so its own stop request may have come too early; the
  // probe is stopped again now that it has opened.
  if (closed_) {
    stopProbe();
    co_return;
  }
  if (generation != generation_) {
    co_return;
  }
  levels_ = std::move(levels);
  if (levels_.empty()) {
    finish();
    co_return;
  }
  // Names and Bluetooth flags are kept from the start, because later readings may arrive without a
  // name.
  micNames_.clear();
  for (const auto& l : levels_) {
    micNames_[l.id] = {l.bluetooth, l.name};
  }
  notifyListeners();
  armReadTimer();
}

void SetupCheck::armReadTimer() {
  timer_.start_repeating(deps_.stepMs, [this] { read(); });
}

void SetupCheck::read() {
  if (closed_) {
    return;
  }
  // Time is counted in timer steps, not read from a clock.
  elapsedMs_ += deps_.stepMs;
  std::vector<ProbeLevel> readings = deps_.io->probeRead();
  for (auto& r : readings) {
    const auto named = micNames_.find(r.id);
    if (r.name.isEmpty() && named != micNames_.end()) {
      r.bluetooth = named->second.first;
      r.name = named->second.second;
    }
  }
  levels_ = std::move(readings);
  // Set once per round, at the first microphone with enough voice. If that happens at 3000 ms, the
  // round ends at 5000 ms, or at listenMs if that comes sooner.
  if (!deadlineMs_ &&
      std::any_of(levels_.begin(), levels_.end(), [](const ProbeLevel& l) { return l.voiceMs >= kEarlyEndVoiceMs; })) {
    deadlineMs_ = elapsedMs_ + kEarlyEndAfterMs;
  }
  if ((deadlineMs_ && elapsedMs_ >= *deadlineMs_) || elapsedMs_ >= deps_.listenMs) {
    finish();
  } else {
    notifyListeners();
  }
}

void SetupCheck::finish() {
  if (closed_) {
    return;
  }
  // The timer stops before the probe, so no further read() reaches a probe that is closing.
  timer_.cancel();
  stopProbe();
  const std::optional<MicPick> pick = pickMic(levels_, micId_);
  QStringList lines;
  for (const auto& l : levels_) {
    lines << levelLine(l);
  }
  if (!pick) {
    step_ = SetupStep::heardNothing;
    // Failed microphones count as silent, and an empty list passes too, so a denied consent is
    // still noticed when no microphone could be opened.
    const bool silentAll =
        std::all_of(levels_.begin(), levels_.end(), [](const ProbeLevel& l) { return l.onlyZeros || l.failed; });
    blocked_ = silentAll && deps_.io->consent().deniedToggle().has_value();
    // This also notifies the listeners, so step_ and blocked_ must already be set.
    rebuildItems();
    lines << QStringLiteral("microphone: ") + (mic_ ? mic_->toString() : QStringLiteral("-"));
    lines << deps_.io->consent().toString();
    if (deps_.onReport) {
      deps_.onReport(QStringLiteral("heard nothing"), QStringLiteral("setup check: heard nothing"), lines);
    }
    return;
  }
  if (deps_.onPick) {
    // The id is none when the microphone from the lookup won.
    deps_.onPick(pick->id);
  }
  resultLine_ = UserLine::bound(TextKey::setupUsingText, pick->name);
  step_ = SetupStep::result;
  if (deps_.onReport) {
    deps_.onReport(QStringLiteral("picked"),
                   QStringLiteral("setup check: ") + logSafe(pick->name) +
                       (pick->id ? QStringLiteral(" (saved)") : QStringLiteral(" (System default)")),
                   lines);
  }
  notifyListeners();
}

void SetupCheck::dismissItem(const HealthLineModel& line) {
  dismissed_.insert(line.finding);
  std::erase_if(items_, [&line](const HealthLineModel& l) { return l.finding == line.finding; });
  notifyListeners();
}

QCoro::Task<void> SetupCheck::fixItem(HealthLineModel line) {
  if (closed_) {
    co_return;
  }
  const std::shared_ptr<bool> alive = alive_;
  const std::shared_ptr<HealthIo> io = deps_.io;
  // A write that lands is recorded even when the check is closed and gone by then, so these
  // outlive it.
  const std::function<void(const WindowsChange&)> onChange = deps_.onChange;
  base::Clock* const clock = deps_.clock;
  base::Timers* const timers = deps_.timers;
  std::optional<EndpointHealth> endpoint;
  WindowsChangeKind kind = WindowsChangeKind::micUnmute;
  bool mute = false;
  switch (line.finding) {
    case HealthFinding::micMuted:
      endpoint = mic_;
      kind = WindowsChangeKind::micUnmute;
      mute = true;
      break;
    case HealthFinding::micVolumeZero:
      endpoint = mic_;
      kind = WindowsChangeKind::micVolume;
      break;
    case HealthFinding::speakerMuted:
      endpoint = speaker_;
      kind = WindowsChangeKind::speakerUnmute;
      mute = true;
      break;
    case HealthFinding::speakerVolumeZero:
      endpoint = speaker_;
      kind = WindowsChangeKind::speakerVolume;
      break;
    // Consent is not changed from here; the settings page is opened instead, and no change is
    // recorded.
    case HealthFinding::micBlocked: {
      QCoro::Task<void> opening = io->openPage(SystemPage::micPrivacy);
      co_await std::move(opening);
      co_return;
    }
    default:
      co_return;
  }
  if (!endpoint) {
    co_return;
  }
  // The record is complete before the write, because verifyLanded() compares the system with it.
  // The before volume is the last one read, for example 0.01, and the after volume is 0.75.
  WindowsChange change;
  change.kind = kind;
  change.device = endpoint->id;
  change.label = endpoint->name;
  if (mute) {
    change.before = true;
    change.after = false;
  } else {
    change.before = endpoint->volume;
    change.after = kFixedVolume;
  }
  auto writing = caught(mute ? io->setMute(endpoint->id, false) : io->setVolume(endpoint->id, kFixedVolume));
  const base::Caught<void> written = co_await std::move(writing);
  const std::exception_ptr failure = written.error();
  if (failure) {
    bool landed = false;
    // A timeout does not say whether the write took effect, so the system is checked. Any other
    // failure is taken as not written.
    if (isTimeoutFailure(failure)) {
      QCoro::Task<bool> verifying = verifyLanded(change, io, *timers);
      landed = co_await std::move(verifying);
    }
    if (!landed) {
      log().warning(QStringLiteral("setup fix failed: ") + exceptionTypeName(failure));
      co_return;
    }
  }
  // Stamped only once the write is known to have landed. The time is part of the record's
  // identity.
  change.at = clock->now_ms();
  if (onChange) {
    onChange(change);
  }
  if (!*alive || closed_) {
    co_return;
  }
  QCoro::Task<void> reading = readWindows();
  co_await std::move(reading);
}

// Works on its arguments alone, so it can finish after the check itself is gone. The timers must
// outlive it.
QCoro::Task<bool> SetupCheck::verifyLanded(WindowsChange change, std::shared_ptr<HealthIo> io, base::Timers& timers) {
  co_await base::delay(timers, kVerifyAfterMs);
  HealthChangeIo changeIo(*io);
  QCoro::Task<std::optional<bool>> checking = changeHolds(change, changeIo);
  const std::optional<bool> holds = co_await std::move(checking);
  // An answer of none counts as not landed, just like false.
  co_return holds == true;
}

// closed_ is set first, so nothing below emits a change and suspended coroutines stop when they
// resume. Repeated calls return early, so onFinish runs at most once from here.
void SetupCheck::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  timer_.cancel();
  stopProbe();
  if (deps_.onFinish) {
    deps_.onFinish();
  }
}

// Unlike close(), this does not call onFinish. A probe that is still opening is not stopped here;
// listen() does that when it resumes.
void SetupCheck::dispose() {
  closed_ = true;
  if (probeOpen_) {
    stopProbe();
  }
  timer_.cancel();
  disconnect(this, nullptr, nullptr, nullptr);
}

}  // namespace tovrin::app
