/*
 * Runs voice calls for one user: server frames go to the call controller, which works the
 * transport through SessionTransport, while cameras, devices, keys and health checks are parts
 * built around the same call. Settings are read as a snapshot and changed by storing a new copy;
 * settingsChanged then applies sound, levelling, processing and key differences. Call changes come
 * back through onCallChanged, which starts or stops the watches, remembers the last call and tells
 * listeners. Ticks save the voice levels and microphone gain learnt so far. Closing saves the
 * levels first, then sets `closed_`, which silences notifications, and only then leaves the call.
 */
#include "app/voice/voice_session.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/voice/leveller.h"
#include "app/voice/rejoin.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("voice");
  return logger;
}

// Thrown from prepareConnect to stop a connect whose session was closed or deleted during a wait.
class SessionClosed : public std::runtime_error {
 public:
  SessionClosed() : std::runtime_error("session closed") {}
};

// One cue stands for its whole group in a preview. The return after the switch is for a value
// outside the enumeration.
Cue sampleOf(SoundGroup group) {
  switch (group) {
    case SoundGroup::myJoins:
      return Cue::joined;
    case SoundGroup::friendJoins:
      return Cue::friendJoined;
    case SoundGroup::friendLive:
      return Cue::friendLive;
    case SoundGroup::mute:
      return Cue::muted;
    case SoundGroup::deafen:
      return Cue::deafened;
    case SoundGroup::pushToTalk:
      return Cue::pttOn;
    case SoundGroup::messages:
      return Cue::message;
    case SoundGroup::connection:
      return Cue::disconnected;
  }
  return Cue::joined;
}

// The smallest gain change worth writing to the settings: with 3.0 stored, 3.4 is left alone and
// 3.5 is saved.
constexpr double kGainStepDb = 0.5;

QString gainKeyOf(const std::optional<QString>& id) {
  return id.value_or(QStringLiteral("default"));
}

// Keeps a stored release delay within half a second: 800 becomes 500, and -20 becomes 0.
std::int64_t clampRelease(std::int64_t ms) {
  return std::clamp<std::int64_t>(ms, 0, 500);
}

}  // namespace

VoiceSession::VoiceSession(const VoiceKit& kit, VoiceSessionDeps deps, base::Clock& clock, base::Timers& timers,
                           QObject* parent)
    : VoiceControls(parent), kit_(kit), deps_(std::move(deps)), clock_(clock), timers_(timers), rejoinTimer_(timers) {
  transport_ = kit_.newTransport();
  if (kit_.newCuePlayer) {
    // The player is made before `call_`, so the question has to cope with there being no call
    // controller yet.
    cues_ = kit_.newCuePlayer([this] { return call_ && call_->deafened(); });
  }
  if (cues_) {
    cues_->setVolume(settings()->soundsVolume);
  }
  sessionTransport_ = std::make_unique<SessionTransport>(*transport_, static_cast<SessionTransportHost&>(*this),
                                                         kit_.captureChain.get(), timers_);

  CallDeps callDeps;
  callDeps.channelName = deps_.channelName;
  callDeps.playCue = [this](Cue cue) { playCue(cue); };
  callDeps.livekitUrl = deps_.livekitUrl;
  callDeps.myVoiceChannel = deps_.myVoiceChannel;
  callDeps.userName = deps_.userName;
  callDeps.send = deps_.send;
  call_ = std::make_unique<CallController>(std::move(callDeps), *sessionTransport_, timers_,
                                           kit_.newCameraOps ? kit_.newCameraOps() : nullptr);
  // The parts take references to `*call_` and `*transport_`, so both must exist by now.
  buildParts();
  // Mode and release delay are set before the signal is connected, so these first values do not
  // run onCallChanged.
  call_->setMode(sendMode());
  call_->setReleaseDelayMs(clampRelease(settings()->pttReleaseMs));
  callListener_ = connect(call_.get(), &CallController::changed, this, [this] { onCallChanged(); });
  configureChain();
  buildHealthWatch();
}

// The parts share the same three callbacks. They ask for the settings each time instead of keeping
// a copy, so they see a stored change at once.
void VoiceSession::buildParts() {
  const auto current = [this] { return settings(); };
  const auto save = [this](SettingsPtr next) { store(std::move(next)); };
  const auto changed = [this] { notify(); };

  VoiceCamerasDeps c;
  c.askPermission = kit_.askCameraPermission;
  c.list = kit_.cameraList;
  c.settings = current;
  c.store = save;
  c.notify = changed;
  cameras_ = std::make_unique<VoiceCameras>(std::move(c), *call_);

  VoiceDevicesDeps d;
  d.newDevices = kit_.newDevices;
  d.defaultInput = kit_.defaultInput;
  d.defaultOutput = kit_.defaultOutput;
  d.settings = current;
  d.store = save;
  d.notify = changed;
  // Everything but idle counts as in a call, so a call that is still connecting does too.
  d.inCall = [this] { return call_->phase() != CallPhase::idle; };
  if (kit_.cameraList) {
    d.readCameras = [this] { return cameras_->readList(); };
  }
  // Lets the gain learnt on the old microphone be saved under its own key before the new one is
  // seeded.
  d.inputMoving = [this](const std::optional<QString>& id) { switchGainTo(id); };
  devices_ = std::make_unique<VoiceDevices>(std::move(d), *transport_, timers_);

  VoiceKeysDeps k;
  k.hook = kit_.hook;
  k.hasCaptureChain = kit_.captureChain != nullptr;
  k.settings = current;
  k.store = save;
  k.notify = changed;
  k.modeChanged = [this] { configureChain(); };
  k.onShortcut = [this](ShortcutAction action) { runShortcut(action); };
  keys_ = std::make_unique<VoiceKeys>(std::move(k), *call_);
}

// Without health access there is no watch, so the other methods must test `healthWatch_` before
// using it.
void VoiceSession::buildHealthWatch() {
  if (!kit_.healthIo) {
    return;
  }
  HealthWatchDeps d;
  d.io = kit_.healthIo;
  d.microphoneId = [this] { return devices_->activeInput(); };
  d.speakerId = [this] { return devices_->activeOutput(); };
  d.transmitting = [this] { return call_->transmitting(); };
  d.outputSelection = [this]() -> std::optional<QVariantMap> {
    const auto note = transport_->lastOutputSelection();
    if (!note || !note->is_object()) {
      return std::nullopt;
    }
    QVariantMap map;
    for (const auto& [key, value] : note->items()) {
      const QString name = QString::fromStdString(key);
      if (value.is_number_integer()) {
        map.insert(name, static_cast<qlonglong>(value.get<std::int64_t>()));
      } else if (value.is_string()) {
        map.insert(name, QString::fromStdString(value.get<std::string>()));
      } else if (value.is_null()) {
        map.insert(name, QVariant());
      } else {
        // Other kinds are kept as their JSON text: true becomes "true" and 1.5 becomes "1.5".
        // Whole numbers, texts and nulls have their own branches above.
        map.insert(name, QString::fromStdString(value.dump()));
      }
    }
    return map;
  };
  d.appPid = kit_.audioWatch ? kit_.audioWatch->appPid() : 0;
  d.dismissedKeys = [this] { return settings()->healthDismissed; };
  d.addDismissedKey = [this](const QString& key) {
    const auto s = settings();
    // Works on a copy and stores a new snapshot, since others may hold the current one and
    // settingsChanged compares old with new.
    auto keys = s->healthDismissed;
    keys.insert(key);
    store(s->copyWith({.healthDismissed = keys}));
  };
  d.recordChange = [this](const WindowsChange& change) {
    const auto s = settings();
    auto changes = s->windowsChanges;
    changes.push_back(change);
    store(s->copyWith({.windowsChanges = changes}));
  };
  d.forgetChange = [this](const WindowsChange& change) {
    const auto s = settings();
    store(s->copyWith({.windowsChanges = withoutChange(s->windowsChanges, change)}));
  };
  d.report = [this](const HealthOutcome& outcome) {
    if (onHealthReport_) {
      onHealthReport_(outcome);
    }
  };
  d.reselectMicrophone = [this] {
    detachTask(selectMicrophoneAgain(), log(), QStringLiteral("microphone selected again"));
  };
  d.switchMicrophone = [this](const QString& deviceId) { setInputDevice(deviceId); };
  d.restart = [this]() -> QCoro::Task<void> { return restartForHealth(); };
  d.clock = &clock_;
  d.timers = &timers_;
  healthWatch_ = std::make_unique<HealthWatch>(std::move(d));
  connect(healthWatch_.get(), &HealthWatch::changed, this, [this] { notify(); });
  if (kit_.audioWatch) {
    auto* watch = healthWatch_.get();
    // The callback holds a plain pointer to the health watch, and `this` is the tag by which close
    // and the destructor remove it. It must be gone before the watch is destroyed.
    kit_.audioWatch->setOnMixer([watch](const MixerSnapshot& snapshot) { watch->mixer(snapshot); }, this);
  }
}

// Does nothing until a restart handler is set. The handler gets the game the health watch names,
// or none.
QCoro::Task<void> VoiceSession::restartForHealth() {
  if (!onRestartAndRejoin_) {
    co_return;
  }
  auto restarting = onRestartAndRejoin_(healthWatch_ ? healthWatch_->cutGame() : std::nullopt);
  co_await std::move(restarting);
}

// Both watches start at connected and stop at idle. The phases between change nothing, so a call
// that loses its connection without reaching idle keeps them running.
void VoiceSession::followCall() {
  const auto phase = call_->phase();
  if (auto* loop = kit_.audioWatch.get()) {
    if (phase == CallPhase::connected) {
      loop->start(this);
    } else if (phase == CallPhase::idle && loop->running()) {
      detachTask(loop->stop(this), log(), QStringLiteral("audio watch stop"));
    }
  }
  if (healthWatch_) {
    if (phase == CallPhase::connected && !healthWatch_->running()) {
      healthWatch_->start();
    } else if (phase == CallPhase::idle && healthWatch_->running()) {
      detachTask(healthWatch_->stop(), log(), QStringLiteral("health watch stop"));
    }
  }
}

VoiceSession::~VoiceSession() {
  // The audio watch outlives the session: it must not hand snapshots to this one's watch.
  if (kit_.audioWatch) {
    kit_.audioWatch->clearOnMixer(this);
  }
  // Disconnected before dispose, so a change signalled there cannot run onCallChanged on a session
  // that is being destroyed.
  disconnect(callListener_);
  if (call_) {
    call_->dispose();
  }
}

void VoiceSession::notify() {
  if (!closed_) {
    emit changed();
  }
}

// Without an update callback the change is dropped, and settings() goes on answering as before.
void VoiceSession::store(SettingsPtr next) {
  if (deps_.updateSettings) {
    deps_.updateSettings(std::move(next));
  }
}

void VoiceSession::onCallChanged() {
  followCall();
  trackLastCall();
  // Notices are compared by their English text, whatever the app's language, so switching the
  // language does not make an old notice look new.
  const auto english = strings(AppLanguage::en);
  const auto& callNotice = call_->notice();
  const std::optional<QString> rendered =
      callNotice ? std::optional<QString>(callNotice->render(*english)) : std::nullopt;
  // A different text, or none, ends an earlier dismissal; the same text again stays dismissed. The
  // session's own notice gives way only when the call really has a new one.
  if (rendered != lastCallNotice_) {
    lastCallNotice_ = rendered;
    noticeDismissed_ = false;
    if (callNotice) {
      ownNotice_.reset();
    }
  }
  keys_->align();
  notify();
}

// Keeps the stored last call fresh during a call and clears it once the call is over. Ticks come
// here too, so its time moves on without any call change. Once closed nothing is cleared, so a
// call ended by closing the session stays stored.
void VoiceSession::trackLastCall() {
  if (closed_) {
    return;
  }
  const auto s = settings();
  if (call_->phase() != CallPhase::idle && call_->channel()) {
    wasInCall_ = true;
    // Before the first ready there is no user to store the call under, yet the call is already
    // marked for clearing.
    if (!userId_) {
      return;
    }
    LastCall now{s->server, *call_->channel(), clock_.now_ms(), *userId_};
    // Writes only when the stored entry is out of date, so a tick does not store the settings each
    // time.
    if (lastCallStale(s->lastCall, now)) {
      store(s->copyWith({.lastCall = now}));
    }
    return;
  }
  // `wasInCall_` tells the end of a call from an idle start. Without it the first idle change
  // would erase the last call of an earlier run, which the rejoin offer is made from.
  if (wasInCall_) {
    wasInCall_ = false;
    if (s->lastCall) {
      store(s->copyWith({.lastCall = std::nullopt}));
    }
  }
}

void VoiceSession::computeRejoinOffer(std::int64_t userId) {
  const auto s = settings();
  const auto now = clock_.now_ms();
  rejoinOffer_ = rejoinOfferOf(s->lastCall, s->server, userId, now);
  if (!rejoinOffer_) {
    return;
  }
  // The offer removes itself when its time is up: with an end at 5000 and now at 2000 the timer
  // runs 3000 ms, and an end already passed gives 0. The dereference relies on there being no
  // offer without a stored last call.
  rejoinTimer_.start(std::max<std::int64_t>(0, rejoinEndOf(*s->lastCall) - now), [this] {
    if (rejoinOffer_) {
      rejoinOffer_.reset();
      notify();
    }
  });
}

void VoiceSession::dropRejoinOffer() {
  rejoinOffer_.reset();
  rejoinTimer_.cancel();
}

// Hidden during a call but not dropped by this question.
std::optional<std::int64_t> VoiceSession::rejoinOffer() const {
  return call_->phase() == CallPhase::idle ? rejoinOffer_ : std::nullopt;
}

void VoiceSession::rejoin() {
  if (rejoinOffer_) {
    // join clears the offer, but takes the channel id by value, so it keeps the right one.
    join(*rejoinOffer_);
  }
}

void VoiceSession::dismissRejoin() {
  if (!rejoinOffer_) {
    return;
  }
  dropRejoinOffer();
  // The stored call goes as well, or the next session could make the same offer again.
  const auto s = settings();
  if (s->lastCall) {
    store(s->copyWith({.lastCall = std::nullopt}));
  }
  notify();
}

void VoiceSession::noteRestart(const std::optional<QString>& game) {
  if (healthWatch_) {
    healthWatch_->setAfterRestart(true, game);
  }
}

// The channel alone is not enough: an idle controller may still name one.
bool VoiceSession::alreadyIn(std::int64_t channelId) const {
  return call_->channel() == channelId && call_->phase() != CallPhase::idle;
}

void VoiceSession::join(std::int64_t channelId) {
  if (closed_ || alreadyIn(channelId)) {
    return;
  }
  dropRejoinOffer();
  noticeDismissed_ = false;
  // Calls through a LiveKit room load their libraries (GStreamer with its registry and the DTLS
  // plug-in, held for good) at the first join, not at sign-in: they get ready while the join is
  // asked for and the server answers.
  if (livekitMedia_ && kit_.prepareMedia && !mediaPrepared_) {
    mediaPrepared_ = true;
    kit_.prepareMedia();
  }
  if (!kit_.askMicPermission) {
    startJoin(channelId);
    return;
  }
  // While the permission question is open, a later join only replaces the wish: asking for 5 and
  // then 7 shows one question and joins 7.
  pendingJoin_ = channelId;
  if (askingPermission_) {
    return;
  }
  detachTask(askAndJoin(), log(), QStringLiteral("join"));
}

void VoiceSession::startJoin(std::int64_t channelId) {
  devices_->startWatch();
  detachTask(call_->join(channelId), log(), QStringLiteral("join"));
}

QCoro::Task<void> VoiceSession::askAndJoin() {
  // The session can be deleted while the question is open; no member may be touched after the wait
  // until this pointer is checked.
  QPointer<VoiceSession> guard(this);
  askingPermission_ = true;
  ownNotice_.reset();
  // No headset reports itself on this platform, so the question is never about Bluetooth.
  auto asking = kit_.askMicPermission(false);
  const bool allowed = co_await std::move(asking);
  if (!guard) {
    co_return;
  }
  askingPermission_ = false;
  // Takes the newest wish and empties it, so it cannot be joined a second time.
  const auto pending = std::exchange(pendingJoin_, std::nullopt);
  if (closed_ || !pending) {
    co_return;
  }
  if (allowed) {
    notify();
    // Asked again, because the call may have changed during the wait.
    if (!alreadyIn(*pending)) {
      startJoin(*pending);
    }
    co_return;
  }
  ownNotice_ = UserLine::fixed(TextKey::micPermissionJoinLine);
  noticeDismissed_ = false;
  notify();
}

// Hands on the controller's own task, so a failure reaches whoever awaits it.
QCoro::Task<void> VoiceSession::leave() {
  return call_->leave();
}

void VoiceSession::toggleMute() {
  if (call_->deafened()) {
    call_->setMuteDeafen();
  } else {
    call_->setMuted(!call_->muted());
  }
}

void VoiceSession::toggleDeafen() {
  call_->setDeafened(!call_->deafened());
}

void VoiceSession::setMuted(bool muted) {
  call_->setMuted(muted);
}

void VoiceSession::onServer(const ServerMsg& frame) {
  if (closed_) {
    return;
  }
  // The first ready names the user: only then can the last call be checked as this user's.
  if (const auto* ready = frame.as<ServerReady>(); ready && !userId_) {
    userId_ = ready->me.id;
    computeRejoinOffer(*userId_);
  }
  if (const auto* ready = frame.as<ServerReady>()) {
    // Taken from each ready, so the next join prepares the media libraries only if the server now
    // uses LiveKit.
    livekitMedia_ = ready->voiceBackend && ready->voiceBackend->as<VoiceBackendLivekit>();
  }
  call_->onServer(frame);
}

void VoiceSession::onReadyAgain() {
  if (!closed_) {
    call_->onReadyAgain();
  }
}

// A dismissal hides both kinds; otherwise the session's own notice comes before the call's.
std::optional<UserLine> VoiceSession::notice() const {
  if (noticeDismissed_) {
    return std::nullopt;
  }
  if (ownNotice_) {
    return ownNotice_;
  }
  return call_->notice();
}

void VoiceSession::dismissNotice() {
  if (noticeDismissed_) {
    return;
  }
  // The call's notice belongs to the controller and can only be hidden, by this flag. The own
  // notice is really removed.
  noticeDismissed_ = true;
  ownNotice_.reset();
  notify();
}

void VoiceSession::setInputDevice(const QString& deviceId) {
  // The optional picks the overload that returns a task; a plain QString would call this method
  // again.
  detachTask(setInputDevice(std::optional<QString>(deviceId)), log(), QStringLiteral("microphone choice"));
}

std::optional<QString> VoiceSession::inputDeviceLabel() const {
  return devices_->inputLabel();
}

void VoiceSession::setHealthReportSender(std::function<void(const HealthOutcome&)> send) {
  onHealthReport_ = std::move(send);
}

void VoiceSession::setRestartAndRejoin(std::function<QCoro::Task<void>(std::optional<QString> game)> restart) {
  onRestartAndRejoin_ = std::move(restart);
}

void VoiceSession::setTakeBackControl(std::function<void()> takeBack) {
  onTakeBackControl_ = std::move(takeBack);
}

// Settles the devices, then gives the transport the saved volumes, levelling and levels before the
// connection is made, so friends need not first be heard at defaults. Throws SessionClosed if the
// session ended during either wait.
QCoro::Task<RoomDevices> VoiceSession::prepareConnect() {
  QPointer<VoiceSession> guard(this);
  auto resolving = devices_->resolveRoomDevices();
  const RoomDevices devices = co_await std::move(resolving);
  if (!guard || closed_) {
    throw SessionClosed();
  }
  const auto s = settings();
  for (const auto& [user, volume] : s->friendVolume) {
    transport_->setVolume(user, volume);
  }
  transport_->setLevelling(s->levelVoices);
  std::map<std::int64_t, LevelMemory> seeds;
  for (const auto& [user, memory] : s->levelsFor(s->server)) {
    seeds[user] = memory;
  }
  transport_->seedLevels(std::move(seeds));
  // The user's echo setting counts only with a capture chain; without one, cancellation is always
  // on.
  auto echo = transport_->setEchoCancellation(kit_.captureChain ? s->voice.echoCancel : true);
  co_await std::move(echo);
  if (!guard || closed_) {
    throw SessionClosed();
  }
  co_return devices;
}

// Resets the chain and then seeds the gain for this microphone. No device id uses the key
// "default", the same one gainKeyOf gives.
void VoiceSession::micStarting(const std::optional<QString>& input) {
  if (!kit_.captureChain) {
    return;
  }
  kit_.captureChain->strongReset();
  seedGain(input.value_or(QStringLiteral("default")));
}

// The last chance to save levels and gain while the connection is still there.
void VoiceSession::beforeDisconnect() {
  persistLevels();
  micTick();
}

void VoiceSession::sessionTick() {
  persistLevels();
  micTick();
}

void VoiceSession::micTick() {
  saveGain();
  reportLevel();
  trackLastCall();
}

void VoiceSession::reportLevel() {
  if (!kit_.captureChain || closed_) {
    return;
  }
  const auto error = kit_.captureChain->levelError();
  const auto state = kit_.captureChain->state();
  std::optional<int> value;
  // A value is shown only once frames have passed since the last seeding: seeded at 1000, a count
  // of 1000 still gives none. The finite test must come before the cast, as NaN has no whole
  // number. An error of 3.6 is reported as 4, and 30 as 24.
  if (error && std::isfinite(*error) && state && seedFrames_ && state->frames > *seedFrames_) {
    value = static_cast<int>(std::clamp<double>(std::round(*error), -24, 24));
  }
  call_->setLevelled(value);
}

// Does nothing once closed, so close must call it before setting the flag. An empty memory leaves
// the stored levels alone.
void VoiceSession::persistLevels() {
  if (closed_) {
    return;
  }
  const auto memory = transport_->levelMemory();
  if (memory.empty()) {
    return;
  }
  const auto s = settings();
  const auto& stored = s->levelsFor(s->server);
  bool changed = false;
  // One level that differs enough is reason to write; then all the current ones are stored.
  for (const auto& [user, level] : memory) {
    const LevelMemory* old = stored.find(user);
    if (changedFrom(level, old ? std::optional<LevelMemory>(*old) : std::nullopt)) {
      changed = true;
      break;
    }
  }
  if (!changed) {
    return;
  }
  // Merges into the stored levels, so friends who are not in this call keep theirs.
  auto next = stored;
  for (const auto& [user, level] : memory) {
    next.set(user, level);
  }
  store(s->withLevels(s->server, next));
}

void VoiceSession::configureChain() {
  if (!kit_.captureChain) {
    return;
  }
  const auto mode = sendMode();
  // The flag is true for the two modes that send without a key being held, voice activity and
  // push-to-mute.
  kit_.captureChain->configure(settings()->voice, mode == PttMode::voiceActivity || mode == PttMode::pushToMute);
}

VoiceProcessing VoiceSession::voiceProcessing() const {
  return settings()->voice;
}

// Only stores. The chain and transport follow when settingsChanged sees the new snapshot, so there
// is one place where processing is applied.
void VoiceSession::setVoiceProcessing(const VoiceProcessing& processing) {
  const auto s = settings();
  if (!closed_ && !(processing == s->voice)) {
    store(s->with(&AppSettings::voice, processing));
  }
}

std::optional<StrongState> VoiceSession::strongState() const {
  return kit_.captureChain ? kit_.captureChain->strongState() : std::nullopt;
}

std::optional<CaptureChainState> VoiceSession::captureChainState() const {
  return kit_.captureChain ? kit_.captureChain->state() : std::nullopt;
}

double VoiceSession::soundsVolume() const {
  return settings()->soundsVolume;
}

void VoiceSession::setSoundsVolume(double volume) {
  // A NaN would be stored as null and lost: it changes nothing.
  if (closed_ || std::isnan(volume)) {
    return;
  }
  const double value = std::clamp(volume, 0.0, 1.0);
  const auto s = settings();
  if (value != s->soundsVolume) {
    store(s->with(&AppSettings::soundsVolume, value));
  }
}

void VoiceSession::setSound(SoundGroup group, bool on) {
  const auto s = settings();
  auto off = s->soundsOff;
  // The settings hold the groups that are off, hence the negation: asking for the state a group
  // already has stores nothing.
  if (closed_ || on == !off.contains(group)) {
    return;
  }
  if (on) {
    off.erase(group);
  } else {
    off.insert(group);
  }
  store(s->with(&AppSettings::soundsOff, off));
}

// Plays even when the group is switched off, unlike playCue, so a sound can be tried before it is
// turned on.
void VoiceSession::previewSound(SoundGroup group) {
  if (!closed_ && cues_) {
    cues_->play(sampleOf(group));
  }
}

void VoiceSession::playCue(Cue cue) {
  if (closed_ || !cues_) {
    return;
  }
  if (!settings()->soundsOff.contains(soundGroupOf(cue))) {
    cues_->play(cue);
  }
}

void VoiceSession::playCue(SessionCue cue) {
  playCue(cue == SessionCue::message ? Cue::message : Cue::voiceActivity);
}

double VoiceSession::volumeOf(std::int64_t userId) const {
  // A friend without a stored volume plays at 1.0, unchanged.
  const double* v = settings()->friendVolume.find(userId);
  return v ? *v : 1.0;
}

void VoiceSession::setVolume(std::int64_t userId, double volume) {
  if (closed_) {
    return;
  }
  // Up to twice the normal volume: 3.0 becomes 2.0, and NaN becomes 1.0 because clamp cannot order
  // it.
  const double value = std::isnan(volume) ? 1.0 : std::clamp(volume, 0.0, 2.0);
  // Told to the transport here, because settingsChanged does not look at friend volumes. The
  // notify below is needed for the same reason.
  transport_->setVolume(userId, value);
  const auto s = settings();
  auto volumes = s->friendVolume;
  volumes.set(userId, value);
  store(s->copyWith({.friendVolume = volumes}));
  notify();
}

void VoiceSession::setLevelVoices(bool on) {
  const auto s = settings();
  if (!closed_ && s->levelVoices != on) {
    store(s->with(&AppSettings::levelVoices, on));
  }
}

// Compares the snapshot from before with the current one and applies only what differs. Listeners
// are told once at the end, however many values changed.
void VoiceSession::settingsChanged(const SettingsPtr& before) {
  const auto now = settings();
  if (closed_ || !before || before == now) {
    return;
  }
  bool changed = false;
  if (now->soundsVolume != before->soundsVolume) {
    if (cues_) {
      cues_->setVolume(now->soundsVolume);
    }
    changed = true;
  }
  if (now->soundsOff != before->soundsOff) {
    changed = true;
  }
  if (now->levelVoices != before->levelVoices) {
    transport_->setLevelling(now->levelVoices);
    changed = true;
  }
  if (!(now->voice == before->voice)) {
    configureChain();
    // Echo cancellation also lives in the transport, so it needs its own switch besides the chain,
    // and only when that one value changed.
    if (kit_.captureChain && now->voice.echoCancel != before->voice.echoCancel) {
      detachTask(transport_->setEchoCancellation(now->voice.echoCancel), log(), QStringLiteral("echo cancellation"));
    }
    changed = true;
  }
  // The call stands on the left of || so that it runs even when `changed` is already true; the
  // other way round the keys would miss the change.
  changed = keys_->settingsChanged(*before) || changed;
  if (changed) {
    notify();
  }
}

// Runs once; a second call returns at once, without waiting for the first to finish.
QCoro::Task<void> VoiceSession::close() {
  if (closed_) {
    co_return;
  }
  // Must come before `closed_` is set, since persistLevels does nothing afterwards.
  persistLevels();
  closed_ = true;
  devices_->close();
  cameras_->close();
  dropRejoinOffer();
  disconnect(callListener_);
  if (kit_.audioWatch && kit_.audioWatch->running()) {
    detachTask(kit_.audioWatch->stop(this), log(), QStringLiteral("audio watch stop"));
  }
  if (healthWatch_ && healthWatch_->running()) {
    detachTask(healthWatch_->stop(), log(), QStringLiteral("health watch stop"));
  }
  if (kit_.audioWatch) {
    kit_.audioWatch->clearOnMixer(this);
  }
  QPointer<VoiceSession> guard(this);
  // Leaving is begun before the keys are closed and awaited after. A failure is logged and the
  // teardown goes on.
  auto leaving = call_->leave();
  keys_->close();
  try {
    co_await std::move(leaving);
  } catch (...) {
    log().warning(QStringLiteral("leave failed: ") + exceptionTypeName(std::current_exception()));
  }
  // The session may have been deleted during the wait, and its destructor has then disposed the
  // call.
  if (!guard) {
    co_return;
  }
  call_->dispose();
  sessionTransport_->stopTick();
  if (cues_) {
    try {
      auto disposing = cues_->dispose();
      co_await std::move(disposing);
    } catch (...) {
      log().warning(QStringLiteral("cue player dispose failed: ") + exceptionTypeName(std::current_exception()));
    }
  }
}

void VoiceSession::switchGainTo(const std::optional<QString>& id) {
  // Nothing was seeded before the first microphone start, and micStarting will do that, so there
  // is no gain to carry over.
  if (!kit_.captureChain || !seededMic_) {
    return;
  }
  const auto key = gainKeyOf(id);
  // The same microphone is left alone, or its learnt gain would be set back to the stored one. The
  // old gain must be saved first, because seedGain changes the key it is saved under.
  if (*seededMic_ != key) {
    saveGain();
    seedGain(key);
  }
}

void VoiceSession::seedGain(const QString& key) {
  auto* chain = kit_.captureChain.get();
  if (closed_ || !chain) {
    return;
  }
  const auto s = settings();
  seededMic_ = key;
  // A microphone without a stored gain starts at 0.0.
  chain->seedGain(s->micGainFor(key).value_or(0.0));
  chain->setLearning(false);
  const auto state = chain->state();
  // Remembers the frame count at this moment, so reportLevel can tell fresh measurements from
  // those made before the seeding.
  seedFrames_ = state ? std::optional<std::int64_t>(state->frames) : std::nullopt;
  // With automatic gain on and the chain installed the level starts as 0; otherwise none is
  // reported.
  call_->setLevelled(s->voice.agc && state && state->installed ? std::optional<int>(0) : std::nullopt);
}

void VoiceSession::saveGain() {
  auto* chain = kit_.captureChain.get();
  if (closed_ || !chain || !seededMic_) {
    return;
  }
  const auto gain = chain->gain();
  if (!gain || !std::isfinite(*gain)) {
    return;
  }
  const auto s = settings();
  const auto stored = s->micGainFor(*seededMic_);
  // A microphone with nothing stored is written whatever its gain; later only a step of at least
  // kGainStepDb is, which spares the settings a write on most small drifts.
  if (stored && std::abs(*stored - *gain) < kGainStepDb) {
    return;
  }
  store(s->withMicGain(*seededMic_, *gain));
}

// Shortcuts act only during a call. While deafened the mute key does nothing, though toggleMute
// itself would go to setMuteDeafen.
void VoiceSession::runShortcut(ShortcutAction action) {
  if (closed_ || call_->phase() == CallPhase::idle) {
    return;
  }
  switch (action) {
    case ShortcutAction::mute:
      if (!call_->deafened()) {
        toggleMute();
      }
      return;
    case ShortcutAction::deafen:
      toggleDeafen();
      return;
    case ShortcutAction::leave:
      detachTask(leave(), log(), QStringLiteral("leave"));
      return;
    case ShortcutAction::takeBackControl:
      if (onTakeBackControl_) {
        onTakeBackControl_();
      }
      return;
  }
}

}  // namespace tovrin::app
