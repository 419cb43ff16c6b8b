/*
 * Reads the sound devices on a timer during a call, holds at most one device finding and one
 * conflict, and turns them into a single line with buttons. A tick gathers a sample, hands it to
 * the rules and acts on the result, while ducking events and mixer snapshots raise conflicts on a
 * path of their own. A finding lives in a shared Active record whose flags decide how it ends, and
 * end() reports it with the trail of notes. setAfterRestart() has to come before start().
 * Coroutines can outlive the object, so they test a shared alive flag before touching it after a
 * wait.
 */
#include "app/voice/health_watch.h"

#include <algorithm>
#include <cmath>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"
#include "app/voice/describe_mixer.h"
#include "base/timer_await.h"

namespace tovrin::app {

namespace {

// How long probeAlt() lets the other microphones run before it reads their levels.
constexpr std::int64_t kProbeListenMs = 3000;
constexpr std::int64_t kConsentRecheckMs = 2000;
// Fifteen minutes from start(); after that mixer() stops looking for the game's return.
constexpr std::int64_t kGameGoneWatchMs = 900'000;
// note() drops the oldest entry beyond this, so a long mixer listing can push earlier notes out.
constexpr std::size_t kTrailNotes = 60;
constexpr double kFixedVolume = 0.75;
// The duck fix writes this value, and onDuck() raises no conflict once it reads the same value
// back.
constexpr std::int64_t kDuckingDoNothing = 3;

const Logger& log() {
  static const Logger logger("health");
  return logger;
}

// Gives -12.34 as "-12.3"; NaN is spelled out by hand so that a missing reading looks the same in
// each note.
QString oneDecimal(double db) {
  return std::isnan(db) ? QStringLiteral("NaN") : QString::number(db, 'f', 1);
}

// Tests the stored type, not whether the value converts: a string "5" would pass toLongLong() but
// is refused here.
bool isInteger(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

// The microphones that heard anything, most voice first, then loudest.
std::vector<ProbeLevel> rankProbe(std::vector<ProbeLevel> levels) {
  // Unusable entries go first, so an empty result means there is nothing to suggest.
  std::erase_if(levels, [](const ProbeLevel& l) { return l.failed || l.onlyZeros || l.soundMs < 1; });
  // Voice decides before level: 800 ms of voice beats 200 ms, however loud the second one is. Full
  // ties keep the order in which the probe listed them.
  std::stable_sort(levels.begin(), levels.end(), [](const ProbeLevel& a, const ProbeLevel& b) {
    return a.voiceMs != b.voiceMs ? a.voiceMs > b.voiceMs : a.level > b.level;
  });
  return levels;
}

// The writes a fix runs, made outside the coroutines: GCC 12 mishandles capturing lambdas in
// coroutine bodies.
std::function<QCoro::Task<void>()> unmuteCall(std::shared_ptr<HealthIo> io, QString id) {
  // The function owns its io pointer and id, so it stays usable after the caller's own copies are
  // gone.
  return [io = std::move(io), id = std::move(id)] { return io->setMute(id, false); };
}
std::function<QCoro::Task<void>()> volumeCall(std::shared_ptr<HealthIo> io, QString id) {
  return [io = std::move(io), id = std::move(id)] { return io->setVolume(id, kFixedVolume); };
}
std::function<QCoro::Task<void>()> duckingCall(std::shared_ptr<HealthIo> io) {
  return [io = std::move(io)] { return io->setDuckingPreference(kDuckingDoNothing); };
}

}  // namespace

// clock_ and timers_ are taken from deps_, since the parameter has been moved from by then; deps_
// therefore has to be initialised before them and before fixes_. The callbacks given to fixes_
// capture this, so that helper must not call them once the watch is gone.
HealthWatch::HealthWatch(HealthWatchDeps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      clock_(*deps_.clock),
      timers_(*deps_.timers),
      fixes_(HealthFixesInputs{deps_.clock, deps_.timers, deps_.io.get(), [this](const QString& text) { note(text); },
                               [this] { notify(); }, [this] { return running(); }, [this] { rules_.restart(); },
                               deps_.recordChange, deps_.forgetChange}) {}

// Suspended coroutines hold their own copy of the flag; they see false when they resume and leave
// without touching a member.
HealthWatch::~HealthWatch() {
  *alive_ = false;
  if (ducks_) {
    ducks_->cancel();
  }
}

void HealthWatch::start() {
  if (running()) {
    return;
  }
  // Everything that belongs to one call is reset here, including the kinds of finding the user
  // dismissed. afterRestart_ and rejoinGame_ are left alone because setAfterRestart() fills them
  // beforehand.
  dismissed_.clear();
  micReselected_ = false;
  restartFailed_ = false;
  rules_.rearm(true, true);
  gameCutRule_ = std::make_unique<GameCutRule>(deps_.appPid, [](const GameCut& cut) {
    log().info(QStringLiteral("game cut watch: ") + logSafe(cut.name) + QLatin1Char(' ') + oneDecimal(cut.sessionDb) +
               QStringLiteral(" dB, mix ") + oneDecimal(cut.mixDb) + QStringLiteral(" dB, master ") +
               oneDecimal(cut.masterDb) + QStringLiteral(" dB, Tovrin silent (1/5)"));
  });
  cutGame_.reset();
  gameBack_ = false;
  speakerHealth_.reset();
  gameGoneRule_.reset();
  // The watch for the game's return exists only in the call that follows a restart, and only when
  // the game's name is known.
  if (afterRestart_ && rejoinGame_ && !rejoinGame_->isEmpty()) {
    gameGoneRule_ = std::make_unique<GameGoneRule>(deps_.appPid, *rejoinGame_);
  }
  conflict_.reset();
  conflictMic_.reset();
  ducks_ = deps_.io->ducks();
  if (ducks_) {
    // A weak pointer keeps the callback from holding the flag. A suspended coroutine may still
    // hold it after the watch is destroyed, so both the lock and the value are tested.
    const std::weak_ptr<bool> alive = alive_;
    ducks_->listen([this, alive](bool ducked) {
      if (alive.lock() && *alive.lock()) {
        onDuck(ducked);
      }
    });
  }
  lastMicId_.reset();
  lastSpeakerId_.reset();
  lastTransmitting_ = false;
  startMs_ = clock_.monotonic_ms();
  everStarted_ = true;
  trail_.clear();
  // The timer covers the later readings and the direct call below takes the first one at once.
  // Both come after the resets above, since a tick runs code that reads startMs_ and the last
  // device ids.
  tick_.start_repeating(deps_.tickMs, [this] { detachTask(runTick(), log(), QStringLiteral("tick"), LogLevel::fine); });
  detachTask(runTick(), log(), QStringLiteral("tick"), LogLevel::fine);
}

QCoro::Task<void> HealthWatch::stop() {
  if (!running()) {
    co_return;
  }
  // The timers go first so that no new tick or consent check starts while the findings are being
  // closed.
  tick_.cancel();
  stopRecheck();
  fixes_.clear();
  if (device_) {
    end(device_, device_->dismissed ? QStringLiteral("dismissed") : QStringLiteral("still there at the end"));
    device_.reset();
  }
  otherMic_.reset();
  // A game cut was already sent to the report when it was raised, so it is not ended a second time
  // here.
  if (conflict_ && !conflict_->reported) {
    end(conflict_, conflict_->dismissed ? QStringLiteral("dismissed") : QStringLiteral("still there at the end"));
  }
  conflict_.reset();
  if (ducks_) {
    ducks_->cancel();
    ducks_.reset();
  }
  conflictMic_.reset();
  // The restart marks hold for one call only; without this the next call would also count as the
  // one after a restart.
  afterRestart_ = false;
  rejoinGame_.reset();
  gameGoneRule_.reset();
  restartFailed_ = false;
  const bool probing = probing_;
  notify();
  // A probe may still be listening for its three seconds, so it is stopped here instead of being
  // left to run past the call.
  if (probing) {
    QCoro::Task<void> stopping = deps_.io->probeStop();
    co_await std::move(stopping);
  }
}

void HealthWatch::setAfterRestart(bool afterRestart, std::optional<QString> rejoinGame) {
  afterRestart_ = afterRestart;
  rejoinGame_ = std::move(rejoinGame);
}

// Stamps the text with whole seconds since start(): 12,345 ms gives "12s ". Before the first
// start() the stamp is 0.
void HealthWatch::note(const QString& text) {
  const std::int64_t seconds = everStarted_ ? std::max<std::int64_t>(0, clock_.monotonic_ms() - startMs_) / 1000 : 0;
  trail_.push_back(QString::number(seconds) + QStringLiteral("s ") + text);
  while (trail_.size() > kTrailNotes) {
    trail_.pop_front();
  }
}

QCoro::Task<void> HealthWatch::runTick() {
  // A reading waits on the devices and can last longer than the timer's interval; a tick that
  // falls due meanwhile is dropped, not queued.
  if (tickBusy_ || !running()) {
    co_return;
  }
  tickBusy_ = true;
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    const std::optional<QString> micId = deps_.microphoneId();
    const std::optional<QString> speakerId = deps_.speakerId();
    const bool transmitting = deps_.transmitting();
    // fix() and resolved() raise this number. Comparing it after the waits shows whether the
    // reading was begun before the user or the watch acted on a finding.
    const std::int64_t generation = generation_;
    // Microphone and speaker are re-armed separately, so changing one does not discard what is
    // known of the other.
    if (speakerId != lastSpeakerId_) {
      rules_.rearm(false, true);
    }
    // A new microphone already restarts the counters through rearm(). With the same microphone
    // they restart when transmission begins, so that the time spent not transmitting is not
    // counted as missing sound.
    if (micId != lastMicId_) {
      rules_.rearm(true, false);
    } else if (transmitting && !lastTransmitting_) {
      rules_.restart();
    }
    lastMicId_ = micId;
    lastSpeakerId_ = speakerId;
    lastTransmitting_ = transmitting;

    const std::optional<CaptureHealthCounts> capture = deps_.io->captureHealth();
    std::optional<EndpointHealth> mic;
    if (micId) {
      QCoro::Task<std::optional<EndpointHealth>> reading = deps_.io->endpoint(*micId, true);
      mic = co_await std::move(reading);
      // The watch may have been destroyed during the wait. Leaving at once is right even with
      // tickBusy_ still set, because that member is gone too.
      if (!*alive) {
        co_return;
      }
    }
    std::optional<EndpointHealth> speaker;
    if (speakerId) {
      QCoro::Task<std::optional<EndpointHealth>> reading = deps_.io->endpoint(*speakerId, false);
      speaker = co_await std::move(reading);
      if (!*alive) {
        co_return;
      }
    }
    bool noCaptureEndpoint = false;
    // The list is needed only to tell "none chosen" from "none present", so it is not asked for
    // when a microphone is chosen.
    if (!micId) {
      QCoro::Task<std::vector<EndpointHealth>> listing = deps_.io->captureEndpoints();
      const std::vector<EndpointHealth> listed = co_await std::move(listing);
      if (!*alive) {
        co_return;
      }
      noCaptureEndpoint = listed.empty();
    }
    const Consent consent = deps_.io->consent();
    // A stale reading is dropped whole. Otherwise a mute read just before the fix button cleared
    // it would raise the same finding again.
    if (running() && generation == generation_) {
      micHealth_ = mic;
      speakerHealth_ = speaker;
      consent_ = consent;
      // Detached, so the listing it may wait for does not hold up the judgement of this sample.
      if (mic) {
        detachTask(checkHandsFree(*mic), log(), QStringLiteral("headset check"), LogLevel::fine);
      }
      HealthSample sample;
      sample.atMs = clock_.monotonic_ms();
      sample.transmitting = transmitting;
      sample.capture = capture;
      sample.mic = mic;
      sample.speaker = speaker;
      sample.consent = consent;
      sample.noMicrophone = !micId && noCaptureEndpoint;
      const std::optional<HealthFinding> result = rules_.feed(sample);
      // While the blocked finding is up, a reading without audio does not replace it. recheck()
      // reads the consent again and ends the finding only if access is no longer denied.
      if (result == HealthFinding::micNoAudio && device_ && device_->finding == HealthFinding::micBlocked) {
        recheck();
      } else if (result == HealthFinding::micNoAudio && !micReselected_) {
        // The first loss of audio in a call raises no finding: the microphone is selected again
        // and the counters restart. Only if the rules report it once more does set() show it. The
        // flag is set before the callback, so this happens once per call.
        micReselected_ = true;
        note(QStringLiteral("no sound from ") +
             (mic && !mic->name.isEmpty() ? logSafe(mic->name) : QStringLiteral("the microphone")) +
             QStringLiteral(": selected again"));
        log().info(QStringLiteral("no sound from the microphone: selecting it again"));
        rules_.restart();
        if (deps_.reselectMicrophone) {
          deps_.reselectMicrophone();
        }
      } else {
        set(result);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) {
    co_return;
  }
  if (failure) {
    log().fine(QStringLiteral("health reading failed: ") + exceptionTypeName(failure));
  }
  // Reached after a failed reading as well, since the catch block falls through; otherwise one
  // error would block each later tick.
  tickBusy_ = false;
}

// Replaces the device finding, or clears it when given none. The same finding again changes
// nothing, so its start time, its suggestion and its dismissal last as long as the rules keep
// reporting it.
void HealthWatch::set(std::optional<HealthFinding> finding) {
  // While a fix is being written the finding has to stay, because write() compares device_ with
  // its own record afterwards to decide whether the fix still applies.
  if (device_ && device_->writing) {
    return;
  }
  const std::optional<HealthFinding> current = device_ ? std::optional(device_->finding) : std::nullopt;
  if (current == finding) {
    return;
  }
  const ActivePtr old = device_;
  // The old finding ends before the new one is noted. end() empties the trail, so the notes below
  // open a fresh one for the new finding.
  if (old) {
    end(old, old->dismissed ? QStringLiteral("dismissed")
             : old->fixed   ? QStringLiteral("fixed by the button")
                            : QStringLiteral("went away by itself"));
  }
  device_.reset();
  otherMic_.reset();
  stopRecheck();
  // A confirmation appears only when the user pressed a button and nothing new took the finding's
  // place.
  if (old && old->fixed && !old->dismissed && !finding) {
    fixes_.showFixed(old->finding);
  }
  if (finding) {
    // The name and id are copied from the reading that raised the finding, so a fix acts on that
    // device even if another is selected later.
    const std::optional<EndpointHealth>& health = isSpeakerFinding(*finding) ? speakerHealth_ : micHealth_;
    auto active = std::make_shared<Active>();
    active->finding = *finding;
    active->sinceMs = clock_.monotonic_ms();
    active->deviceName = health ? health->name : QString();
    active->deviceId = health ? std::optional(health->id) : std::nullopt;
    device_ = active;
    const QString name = healthFindingName(*finding);
    note(QStringLiteral("finding ") + name + QStringLiteral(": ") +
         findingReportLine(*finding, micHealth_, speakerHealth_, consent_));
    note(QStringLiteral("microphone: ") + (micHealth_ ? micHealth_->toString() : QStringLiteral("-")));
    note(QStringLiteral("speaker: ") + (speakerHealth_ ? speakerHealth_->toString() : QStringLiteral("-")));
    note(consent_.toString());
    log().info(QStringLiteral("health: ") + name);
    if (*finding == HealthFinding::micNoAudio || *finding == HealthFinding::micSilent) {
      detachTask(probeAlt(active), log(), QStringLiteral("probe"), LogLevel::fine);
    } else if (*finding == HealthFinding::micBlocked) {
      recheckTimer_.start_repeating(kConsentRecheckMs, [this] { recheck(); });
    }
  }
  notify();
}

QCoro::Task<void> HealthWatch::probeAlt(ActivePtr active) {
  // One probe at a time: a second finding within the listening time starts none of its own and
  // goes without a suggestion.
  if (probing_) {
    co_return;
  }
  probing_ = true;
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    QStringList exclude;
    if (const auto micId = deps_.microphoneId()) {
      exclude << *micId;
    }
    // The device that was read can differ from the one now chosen, as the choice may change
    // between ticks, so both are left out.
    if (micHealth_ && !exclude.contains(micHealth_->id)) {
      exclude << micHealth_->id;
    }
    QCoro::Task<std::vector<ProbeLevel>> starting = deps_.io->probeStart(false, exclude);
    co_await std::move(starting);
    if (!*alive) {
      co_return;
    }
    co_await base::delay(timers_, kProbeListenMs);
    if (!*alive) {
      co_return;
    }
    const std::vector<ProbeLevel> levels = rankProbe(deps_.io->probeRead());
    // Pointer identity matters here: after three seconds device_ may hold a newer finding, even of
    // the same kind, and this result does not belong to it.
    if (!levels.empty() && device_ == active) {
      otherMic_ = Suggestion{levels.front().id, levels.front().name};
      note(QStringLiteral("another microphone hears: ") + logSafe(levels.front().name));
      notify();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) {
    co_return;
  }
  if (failure) {
    log().fine(QStringLiteral("probe failed: ") + exceptionTypeName(failure));
  }
  // Also runs when the probe failed, so that microphones already opened are released. probing_
  // stays set until this is done, which keeps a new probe from overlapping the stop.
  QCoro::Task<void> stopping = deps_.io->probeStop();
  co_await std::move(stopping);
  if (!*alive) {
    co_return;
  }
  probing_ = false;
}

QCoro::Task<void> HealthWatch::checkHandsFree(EndpointHealth mic) {
  // Runs on each tick that has read a microphone, so it leaves early when this conflict is already
  // held, dismissed or not.
  if (!mic.handsFree || (conflict_ && conflict_->finding == HealthFinding::handsFree)) {
    co_return;
  }
  // The key carries the microphone's id: dismissing the hint for one headset leaves it active for
  // another. dismiss() builds the same key, and the two have to match.
  const QString key = QStringLiteral("handsFree|") + mic.id;
  if (deps_.dismissedKeys && deps_.dismissedKeys().count(key)) {
    co_return;
  }
  auto active = std::make_shared<Active>();
  active->finding = HealthFinding::handsFree;
  active->sinceMs = clock_.monotonic_ms();
  active->deviceName = mic.name;
  active->deviceId = mic.id;
  if (!raiseConflict(active)) {
    co_return;
  }
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<std::vector<EndpointHealth>> listing = deps_.io->captureEndpoints();
  const std::vector<EndpointHealth> listed = co_await std::move(listing);
  if (!*alive) {
    co_return;
  }
  for (const auto& e : listed) {
    // The first listed microphone that is neither Bluetooth nor the headset itself becomes the
    // suggestion. The conflict is compared again because it may have been replaced while the list
    // was fetched.
    if (!e.bluetooth && e.id != mic.id) {
      if (conflict_ == active) {
        conflictMic_ = Suggestion{e.id, e.name};
        notify();
      }
      break;
    }
  }
}

// Returns false when the conflict was not taken: no call is running, an undismissed conflict holds
// the place, or this kind was dismissed earlier in the call. A dismissed conflict gives way to a
// new one.
bool HealthWatch::raiseConflict(ActivePtr active) {
  if (!running() || (conflict_ && !conflict_->dismissed) || dismissed_.count(active->finding)) {
    return false;
  }
  conflict_ = active;
  conflictMic_.reset();
  const QString name = healthFindingName(active->finding);
  note(QStringLiteral("conflict ") + name + QStringLiteral(": ") + logSafe(active->deviceName));
  log().info(QStringLiteral("health: ") + name);
  notify();
  return true;
}

void HealthWatch::recheck() {
  if (!device_ || device_->finding != HealthFinding::micBlocked) {
    return;
  }
  consent_ = deps_.io->consent();
  // Still denied: the finding stays up and the repeating timer asks again two seconds later.
  if (consent_.denied()) {
    return;
  }
  stopRecheck();
  // Counts as the one reselection of this call, so a tick that finds no audio afterwards goes
  // straight to a finding.
  micReselected_ = true;
  note(QStringLiteral("consent allowed again: microphone selected again"));
  resolved(device_);
  if (deps_.reselectMicrophone) {
    deps_.reselectMicrophone();
  }
}

void HealthWatch::stopRecheck() {
  recheckTimer_.cancel();
}

// Each ducking event is noted with the user's preference, but it becomes a conflict only when that
// preference is absent or differs from the value the fix writes.
void HealthWatch::onDuck(bool ducked) {
  if (!ducked || !running()) {
    return;
  }
  const std::optional<std::int64_t> preference = deps_.io->duckingPreference();
  const QString text = QStringLiteral("Windows ducked other sounds (preference ") +
                       (preference ? QString::number(*preference) : QStringLiteral("absent")) + QLatin1Char(')');
  note(text);
  log().info(text);
  if (preference == 3) {
    return;
  }
  auto active = std::make_shared<Active>();
  active->finding = HealthFinding::duck;
  active->sinceMs = clock_.monotonic_ms();
  active->deviceName = QStringLiteral("Other sounds during calls");
  raiseConflict(active);
}

void HealthWatch::mixer(const MixerSnapshot& snapshot) {
  if (!running() || !gameCutRule_) {
    return;
  }
  const std::optional<QString> speakerId = deps_.speakerId();
  const std::int64_t now = clock_.monotonic_ms();
  const std::optional<bool> speakerMuted = speakerHealth_ ? std::optional(speakerHealth_->muted) : std::nullopt;
  // A cut is judged first and ends the round, so one snapshot never reports the game both cut and
  // back.
  if (const auto cut = gameCutRule_->feed(snapshot, speakerId, now, speakerMuted)) {
    raiseGameCut(*cut, snapshot);
    return;
  }
  if (!gameGoneRule_) {
    return;
  }
  if (now - startMs_ > kGameGoneWatchMs) {
    gameGoneRule_.reset();
    return;
  }
  if (gameGoneRule_->feed(snapshot, speakerId, now, speakerMuted)) {
    // The rule is dropped before the report, so the return is reported once. gameBack_ then makes
    // a later cut count as a new one, for which a restart is offered again.
    gameGoneRule_.reset();
    gameBack_ = true;
    reportGone(rejoinGame_.value_or(QString()));
  }
}

void HealthWatch::raiseGameCut(const GameCut& cut, const MixerSnapshot& snapshot) {
  // A game cut already held, even a dismissed one, blocks another. Any other conflict is ended and
  // replaced, unlike in raiseConflict(), where an undismissed one keeps its place.
  if (!running() || (conflict_ && conflict_->finding == HealthFinding::gameCut)) {
    return;
  }
  if (conflict_) {
    end(conflict_, conflict_->dismissed ? QStringLiteral("dismissed") : QStringLiteral("replaced by game cut"));
    conflictMic_.reset();
  }
  const std::optional<QString> speakerId = deps_.speakerId();
  auto active = std::make_shared<Active>();
  active->finding = HealthFinding::gameCut;
  active->sinceMs = clock_.monotonic_ms();
  active->deviceName = cut.name;
  active->deviceId = speakerId;
  conflict_ = active;
  // A label such as "pid 4312" stands in for a process without a name and is not kept as the
  // game's name.
  cutGame_ = cut.name.startsWith(QLatin1String("pid ")) ? std::nullopt : std::optional(cut.name);
  // True when the restart did not help: the game was never seen back in the mix during this call.
  // It selects the outcome and the report key below.
  const bool repeat = afterRestart_ && !gameBack_;
  gameGoneRule_.reset();
  const QString name = logSafe(cut.name);
  note(QStringLiteral("game cut ") + cut.stage + QStringLiteral(": ") + name + QStringLiteral(" at ") +
       oneDecimal(cut.sessionDb) + QStringLiteral(" dB, mix ") + oneDecimal(cut.mixDb) + QStringLiteral(" dB") +
       (afterRestart_ ? QStringLiteral(" (after Restart Tovrin)") : QString()));
  if (cut.stage == QLatin1String("S2")) {
    QStringList samples;
    for (const auto& s : cut.samples) {
      samples << oneDecimal(s.sessionDb) + QLatin1Char('/') + oneDecimal(s.mixDb) + QLatin1Char('/') +
                     oneDecimal(s.masterDb);
    }
    note(QStringLiteral("samples: ") + samples.join(QLatin1Char(' ')) + QStringLiteral(" (session/mix/master dB)"));
  }
  note(QStringLiteral("mixer:"));
  for (const QString& line : describeMixer(snapshot, deps_.appPid)) {
    note(QStringLiteral("  ") + line);
  }
  log().warning(QStringLiteral("health: ") + name + QStringLiteral(" cut by Windows"));
  // The cut is reported at once with its mixer state, while the conflict itself stays up for the
  // line. The mark keeps stop() from reporting it again.
  active->reported = true;
  if (repeat) {
    end(active, QStringLiteral("cut again after a restart"),
        QStringLiteral("gameCutAgain|") + speakerId.value_or(QString()));
  } else {
    end(active, QStringLiteral("cut by Windows"));
  }
  notify();
}

void HealthWatch::reportGone(const QString& game) {
  const std::optional<QString> speakerId = deps_.speakerId();
  // This record is never stored in device_ or conflict_, so it shows no line; it only carries the
  // fields that end() reports.
  auto active = std::make_shared<Active>();
  active->finding = HealthFinding::gameCut;
  active->sinceMs = clock_.monotonic_ms();
  active->deviceName = game;
  active->deviceId = speakerId;
  active->reported = true;
  const QString name = logSafe(game);
  const QString text =
      QStringLiteral("game cut gone: ") + name + QStringLiteral(" plays in the mix after Restart Tovrin");
  log().info(QStringLiteral("health: ") + name + QStringLiteral(" plays in the mix after Restart Tovrin"));
  const QString key = QStringLiteral("gameCutGone|") + speakerId.value_or(QString());
  const QString outcome = QStringLiteral("played in the mix after Restart Tovrin");
  if (device_ || conflict_) {
    // The watch's own trail stays with the finding that is still up.
    const std::int64_t seconds = std::max<std::int64_t>(0, clock_.monotonic_ms() - startMs_) / 1000;
    end(active, outcome, key, QStringList{QString::number(seconds) + QStringLiteral("s ") + text});
  } else {
    note(text);
    end(active, outcome, key);
  }
}

// Closes a finding that was fixed or has cleared, from write() or recheck(). The pointer is taken
// by value because callers pass device_ itself, which is reset below while the record is still
// needed.
void HealthWatch::resolved(ActivePtr active) {
  // Makes a tick that is waiting on the devices discard its reading, which may still show the old
  // state.
  ++generation_;
  if (conflict_ == active) {
    conflict_.reset();
    conflictMic_.reset();
  }
  if (device_ == active) {
    device_.reset();
    otherMic_.reset();
    stopRecheck();
  }
  rules_.restart();
  end(active, active->fixed ? QStringLiteral("fixed by the button") : QStringLiteral("went away by itself"));
  fixes_.showFixed(active->finding);
}

// Sends the outcome but does not clear device_ or conflict_; that is left to the caller. Without
// ownTrail it consumes the shared trail, so the next finding's report begins with its own notes.
void HealthWatch::end(const ActivePtr& active, const QString& outcome, std::optional<QString> key,
                      std::optional<QStringList> ownTrail) {
  const QString ended = healthFindingName(active->finding) + QStringLiteral(" ended: ") + outcome;
  QStringList trail;
  if (ownTrail) {
    const std::int64_t seconds = std::max<std::int64_t>(0, clock_.monotonic_ms() - startMs_) / 1000;
    trail = *ownTrail;
    trail << QString::number(seconds) + QStringLiteral("s ") + ended;
  } else {
    note(ended);
    trail = QStringList(trail_.begin(), trail_.end());
    trail_.clear();
  }
  HealthOutcome o;
  o.key = std::move(key);
  o.finding = healthFindingName(active->finding);
  o.deviceName = logSafe(active->deviceName);
  o.detail = active->deviceId;
  o.outcome = outcome;
  // Measured from when the finding was raised, not from the start of the call, and held at zero or
  // above.
  o.lastedMs = std::max<std::int64_t>(0, clock_.monotonic_ms() - active->sinceMs);
  o.trail = trail;
  o.context = context();
  if (deps_.report) {
    deps_.report(o);
  }
}

QStringList HealthWatch::context() const {
  QStringList lines;
  const auto micId = deps_.microphoneId ? deps_.microphoneId() : std::nullopt;
  const auto speakerId = deps_.speakerId ? deps_.speakerId() : std::nullopt;
  lines << QStringLiteral("mic id ") + (micId ? logSafe(*micId) : QStringLiteral("none"));
  lines << QStringLiteral("speaker id ") + (speakerId ? logSafe(*speakerId) : QStringLiteral("none"));
  QStringList entries;
  if (const auto selection = deps_.outputSelection ? deps_.outputSelection() : std::nullopt) {
    const std::pair<const char*, const char*> keys[] = {
        {"when", "when="}, {"result", "result="}, {"index", "index="}, {"moduleCount", "modules="}};
    for (const auto& [key, label] : keys) {
      const auto it = selection->find(QLatin1String(key));
      if (it != selection->end()) {
        entries << QLatin1String(label) + logSafe(it->toString());
      }
    }
    const auto com = selection->find(QStringLiteral("com"));
    if (com != selection->end() && isInteger(*com)) {
      // Only the low 32 bits are printed, so a negative 32-bit code keeps its usual form:
      // -2147467259 widens to 0xffffffff80004005 and is shown as 0x80004005.
      const std::uint64_t bits =
          com->typeId() == QMetaType::ULongLong ? com->toULongLong() : static_cast<std::uint64_t>(com->toLongLong());
      const auto low = static_cast<std::uint32_t>(bits & 0xffffffffULL);
      entries << QStringLiteral("com=0x") + QString::number(low, 16).rightJustified(8, QLatin1Char('0'));
    }
    const auto error = selection->find(QStringLiteral("error"));
    if (error != selection->end()) {
      entries << QStringLiteral("error=") + logSafe(error->toString());
    }
  }
  lines << QStringLiteral("output selection ") +
               (entries.isEmpty() ? QStringLiteral("none") : entries.join(QLatin1Char(' ')));
  return lines;
}

// --- The line and its buttons ---------------------------------------------------------------------

HealthWatch::ActivePtr HealthWatch::shownDevice() const {
  // A dismissed finding stays in device_ so that set() recognises it and does not raise it anew;
  // it is only hidden from the line.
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

// After a restart the button returns only once the game was seen back in the mix, and a failed
// restart withdraws it for the rest of the call.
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
      // Failure is tested first, as it overrides both other texts. Neither the failed nor the
      // cut-again text gets a fix label, in keeping with restartOffered().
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

// One line at a time: a confirmation from fixes_ hides a device finding, and that hides a
// conflict. dismiss() works through the same order.
std::optional<HealthLineModel> HealthWatch::line() const {
  if (auto confirmation = fixes_.line()) {
    return confirmation;
  }
  if (const ActivePtr shown = shownDevice()) {
    return lineFor(*shown);
  }
  return conflictLine();
}

QCoro::Task<void> HealthWatch::fix() {
  // Raised before anything is awaited, so a reading already under way cannot act on the state from
  // before the button.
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
      // The last reading supplies the value recorded as the state before the change; with no
      // reading it is taken as 0, which is what the finding says.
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
      // Opening the page changes nothing by itself. The mark is set first because the finding may
      // clear while the page opens, and set() then reports it as fixed by the button.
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
    auto restarting = caughtCall(deps_.restart);
    const base::Caught<void> restarted = co_await std::move(restarting);
    const std::exception_ptr failure = restarted.error();
    // Nothing is left to do after a successful restart. On failure the conflict stays up, but
    // restartFailed_ changes its text and removes the button.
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
    // An absent preference is recorded as monostate, which keeps it distinct from a stored number.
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
  // Holds off set() until the write has finished, so ticks during the wait cannot end this
  // finding.
  active->writing = true;
  WindowsChange change;
  change.kind = kind;
  change.device = std::move(deviceId);
  change.label = std::move(label);
  change.before = std::move(before);
  change.after = std::move(after);
  QCoro::Task<std::optional<WindowsChange>> writing = fixes_.write(std::move(change), std::move(call));
  const std::optional<WindowsChange> landed = co_await std::move(writing);
  if (!*alive) {
    co_return;
  }
  active->writing = false;
  // An empty result means no change was made, so the finding stays. The finding may also have
  // ended during the wait, in which case there is nothing left to resolve.
  if (!landed || !running() || (device_ != active && conflict_ != active)) {
    co_return;
  }
  fixes_.offerUndo(*landed);
  note(QStringLiteral("changed in Windows: ") + landed->reportText());
  active->fixed = true;
  resolved(active);
}

QCoro::Task<void> HealthWatch::alt() {
  ActivePtr target = shownDevice();
  std::optional<Suggestion> suggestion = otherMic_;
  // The suggestion has to belong to the line on show: a device finding uses otherMic_, and
  // conflictMic_ counts only when no device finding is visible.
  if (!target) {
    target = conflict_ && !dismissed_.count(conflict_->finding) ? conflict_ : nullptr;
    suggestion = conflictMic_;
  }
  if (!target || !suggestion) {
    co_return;
  }
  // The finding is not closed here; it ends when a later reading no longer supports it, and set()
  // then credits the button.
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
  // The confirmation is what the user sees first, so dismissing clears it alone and leaves the
  // findings behind it untouched.
  if (fixes_.showing()) {
    fixes_.clear();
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
  // Hides this kind of finding until the next start(). The record itself stays in place, so its
  // end is later reported as dismissed.
  dismissed_.insert(target->finding);
  if (target->finding == HealthFinding::handsFree && target->deviceId && deps_.addDismissedKey) {
    deps_.addDismissedKey(QStringLiteral("handsFree|") + *target->deviceId);
  }
  note(QStringLiteral("dismissed"));
  notify();
}

QCoro::Task<void> HealthWatch::undo() {
  QCoro::Task<void> undoing = fixes_.undo();
  co_await std::move(undoing);
}

}  // namespace tovrin::app
