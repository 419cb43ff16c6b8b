/*
 * Joins the client's parts into one object and routes their calls to each other. The constructor
 * builds the long-lived parts and gives them callbacks into the controller, through which they
 * reach shared state such as the settings and the world. Objects that belong to a login live in
 * the signed-in session and are looked up on each use. `start` loads the settings, then the stored
 * session, and ends either on the login screen or in `_open`, which sets the session up before its
 * link starts. State changes are announced through `changed`; several one-off events are queued
 * for the event loop instead.
 */
#include "app/controller/app_controller.h"

#include <QPointer>

#include <algorithm>

#include "app/controller/channel_mutes.h"
#include "app/controller/controller_actions.h"
#include "app/controller/controller_autostart.h"
#include "app/controller/controller_frames.h"
#include "app/controller/controller_preferences.h"
#include "app/controller/controller_reports.h"
#include "app/controller/controller_session.h"
#include "app/controller/controller_setup.h"
#include "app/controller/desktop_notices.h"
#include "app/controller/feedback_book.h"
#include "app/controller/invite_book.h"
#include "app/controller/login_flow.h"
#include "app/controller/login_form.h"
#include "app/controller/password_reset_flow.h"
#include "app/controller/preferences.h"
#include "app/controller/presence.h"
#include "app/controller/profile_editor.h"
#include "app/controller/push_manager.h"
#include "app/controller/quit_sequence.h"
#include "app/controller/screen_lock_mute.h"
#include "app/controller/server_address.h"
#include "app/controller/signed_in_session.h"
#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/outbox/send_outbox.h"
#include "app/platform/idle_sources.h"
#include "app/platform/voice_notes.h"
#include "app/settings/settings_store.h"
#include "app/state/history_counts.h"
#include "app/state/history_loads.h"
#include "app/state/quiet_tidy.h"
#include "app/state/typing_model.h"
#include "app/state/unread_model.h"
#include "app/state/world_model.h"
#include "app/update/update_controller.h"

namespace tovrin::app {

QString appRouteName(AppRoute route) {
  switch (route) {
    case AppRoute::starting:
      return QStringLiteral("starting");
    case AppRoute::login:
      return QStringLiteral("login");
    case AppRoute::home:
      return QStringLiteral("home");
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new route is added without a name.
  return QStringLiteral("starting");
}

namespace {

// Thrown by `_apiOrOffline` and `_apiShared` when no session is signed in.
const ApiException kLoggedOut(0, QStringLiteral("network"), QStringLiteral("Logged out."));

/// The platform's idle time as the status check reads it.
class PlatformIdle final : public StatusIdleSource {
 public:
  // Refers to the controller's pointer variable, not to the source it holds at the moment. The
  // object is built before `setIdleSource` is called, and a source set later is picked up by the
  // next reading. The variable must outlive this object.
  explicit PlatformIdle(IdleSource* const& source) : source_(source) {}
  QCoro::Task<std::optional<std::int64_t>> idleMs() override {
    // Without a source the idle time is unknown, which is not the same as zero milliseconds of
    // idleness.
    if (!source_) {
      co_return std::nullopt;
    }
    auto reading = source_->read();
    co_return co_await std::move(reading);
  }

 private:
  IdleSource* const& source_;
};

QSet<qint64> toQSet(const std::set<std::int64_t>& ids) {
  QSet<qint64> out;
  for (const auto id : ids)
    out.insert(id);
  return out;
}

}  // namespace

// Order matters in this constructor. A part handed over by reference must already exist, so
// `preferences_` and `resetFlow_` come before `loginFlow_`, and `mutes_` and `push_` before
// `sessionSteps_`. The lambdas read their members only when called and may therefore name parts
// built further down, provided nothing calls them too early.
AppController::AppController(ControllerDeps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      worldModel_(std::make_unique<WorldModel>()),
      unread_(std::make_unique<UnreadModel>()),
      typing_(std::make_unique<TypingModel>()),
      typingSender_(std::make_unique<TypingSender>()),
      messagePing_(std::make_unique<MessagePing>()),
      loads_(std::make_unique<HistoryLoads>()),
      webPush_(std::make_unique<NoWebPush>()),
      resetFlow_(std::make_unique<PasswordResetFlow>(deps_.timers)) {
  typingTimer_ = std::make_unique<TypingTimer>(*typing_, deps_.clock, deps_.timers);
  quiet_ = std::make_unique<QuietTidy>(deps_.timers);
  // The channel on screen keeps every page the reader brought; the others their newest.
  connect(quiet_.get(), &QuietTidy::quiet, this,
          [this] { worldModel_->_set(World::withIdleLogs(worldModel_->world(), unread_->shown())); });

  Preferences::Hooks hooks;
  hooks.languageChanged = [this] {
    if (streamSession())
      streamSession()->languageChanged();
  };
  hooks.syncMuted = [this] { unread_->setMuted(toQSet(mutedNow())); };
  // Nicknames are kept per server. The map is built anew from those of the server in the settings
  // and replaces the world's whole set, so a removed name disappears as well.
  hooks.nicknamesChanged = [this](const SettingsPtr& s) {
    PersistentMap<qint64, QString> nicknames;
    for (const auto& [id, name] : s->nicknamesIn(s->server))
      nicknames.insert(id, name);
    worldModel_->setNicknames(nicknames);
  };
  hooks.changed = [this](const SettingsPtr& before) {
    if (SessionVoice* voice = voiceSession())
      voice->settingsChanged(before);
  };
  preferences_ = std::make_unique<Preferences>(deps_.settingsStore, AppSettings::defaults()->withSoundDefaults(),
                                               std::move(hooks));
  connect(preferences_.get(), &Preferences::saveFailed, this,
          [this](const UserLine& line) { _notifyQueued([this, line] { emit settingsNotSaved(line); }); });

  // The mutes get access to both places a mute can be recorded, the local settings and the world
  // state, with `sharedSupported` telling whether the server supports shared ones.
  ChannelMutes::Deps mutes;
  mutes.settings = [this] { return settings(); };
  mutes.updateSettings = [this](SettingsPtr s) { updateSettings(std::move(s)); };
  mutes.server = [this] { return settings()->server; };
  mutes.sharedSupported = [this] { return world()->mutedChannelsSupported; };
  mutes.worldMuted = [this] {
    std::set<std::int64_t> ids;
    for (const qint64 id : world()->mutedChannels.values())
      ids.insert(id);
    return ids;
  };
  mutes.channelExists = [this](std::int64_t id) {
    const auto& channels = world()->channels;
    return std::any_of(channels.begin(), channels.end(), [id](const Channel& c) { return c.id == id; });
  };
  // The change is wrapped as a server message and goes through the same `onMessage` path as the
  // frames from the link, so the world has one way of applying a mute.
  mutes.applyToWorld = [this](const ServerChannelMuted& f) { worldModel_->onMessage(ServerMsg(f)); };
  mutes.send = [this](const ClientMsg& f) { return send(f); };
  mutes.syncMuted = [this] { unread_->setMuted(toQSet(mutedNow())); };
  mutes.notify = [this] { emit changed(); };
  mutes_ = std::make_unique<ChannelMutes>(std::move(mutes));

  _makeNotices();
  push_ = std::make_unique<PushManager>(PushManager::Deps{
      .webPush = *webPush_,
      .settings = [this] { return settings(); },
      .updateSettings = [this](SettingsPtr s) { updateSettings(std::move(s)); },
      .notify = [this] { emit changed(); },
      .openChannel = [this](qint64 id) { openChannel(id); },
  });
  connect(resetFlow_.get(), &PasswordResetFlow::changed, this, &AppController::changed);
  // `open` leads to `_open`, the same path `_start` takes with a stored session, so a fresh login
  // and a resumed one are set up alike.
  loginFlow_ = std::make_unique<LoginFlow>(LoginFlow::Deps{
      .http = deps_.http,
      .timers = deps_.timers,
      .sessions = deps_.sessions,
      .settingsStore = deps_.settingsStore,
      .preferences = *preferences_,
      .reset = *resetFlow_,
      .auth = deps_.auth,
      .notify = [this] { emit changed(); },
      .open = [this](const Session& session) { _open(session); },
  });

  // Must come before `_makePresence`, which copies the raw pointer out of `statusIdle_`.
  statusIdle_ = std::make_unique<PlatformIdle>(idleSource_);
  _makePresence();

  // The frames get `notices` and `presence` as functions, unlike the parts passed by reference
  // beside them. `_makeNotices` and `_makePresence` replace those two objects during the run, and
  // a stored reference would dangle after the first replacement.
  sessionSteps_ = std::make_unique<ControllerSession>(ControllerSession::Deps{
      .clock = deps_.clock,
      .timers = deps_.timers,
      .http = deps_.http,
      .sessions = deps_.sessions,
      .dialler = deps_.dialler,
      .scrubber = deps_.detailedLogs.scrubber,
      .voiceSessions = deps_.voiceSessions,
      .streamSessions = deps_.streamSessions,
      .context = *this,
      .frames =
          ControllerFrames::Deps{
              .clock = deps_.clock,
              .world = *worldModel_,
              .quiet = *quiet_,
              .unread = *unread_,
              .typing = *typing_,
              .typingTimer = *typingTimer_,
              .mutes = *mutes_,
              .push = *push_,
              .notices = [this]() -> DesktopNotices& { return *desktopNotices_; },
              .presence = [this]() -> Presence& { return *presence_; },
              .settings = [this] { return settings(); },
              .updateSettings = [this](SettingsPtr s) { updateSettings(std::move(s)); },
              .serverError = [this](const ServerError& error) { _serverError(error); },
              .afterReady = [this] { maybeSetupCheck(); },
          },
      .typingSender = *typingSender_,
      .loads = *loads_,
      .detailedLogs = [this] { return detailedLogs(); },
      .clearBooks =
          [this] {
            // These three are created on first use. One that was never asked for is skipped here
            // instead of being created just to be emptied.
            if (profileEditor_)
              profileEditor_->reset();
            if (invites_)
              invites_->clear();
            if (feedback_)
              feedback_->clear();
          },
      .voicePlayer = [this] { return voicePlayer_; },
      .send = [this](const ClientMsg& f) { return send(f); },
      .texts = [this]() -> const AppLocalizations& { return texts(); },
      .livekitUrl = [this] { return _livekitUrl(); },
      .myVoiceChannel = [this] { return _myVoiceChannel(); },
      .probe = [this] { return probe_; },
      .voiceJoined =
          [this] {
            // Empty until `setProbeRetry` is called, and calling an empty `std::function` throws.
            if (probeRetry_)
              probeRetry_();
          },
      .sendHealthReport = [this](const HealthOutcome& o) { sendHealthReport(o); },
      .sendWatchReport = [this](const WatchReport& r) { sendWatchReport(r); },
      .restartAndRejoin = [this](std::optional<QString> game) { return restartAndRejoinCall(std::move(game)); },
      .sessionRejected = [this](const std::optional<QString>& reason) { sessionRejected(reason); },
      .linkChanged = [this](TovrinConnection* link) { _onLink(link); },
      .opened =
          [this](const Session& session) {
            // Copies the opened session's server and name into the login form, so the form holds
            // them if the login screen is shown again.
            loginFlow_->setServerText(session.server.toString());
            loginFlow_->setUserNameText(session.username);
          },
      .showLogin =
          [this](std::optional<UserLine> notice, std::optional<UserLine> errorLine) {
            // The lines are stored before the route changes and the signal goes out, so a view
            // that reacts to `changed` finds the login screen's text in place.
            loginFlow_->showLines(std::move(notice), std::move(errorLine));
            route_ = AppRoute::login;
            emit changed();
          },
  });
  drop_ = std::make_unique<SessionDrop>(*sessionSteps_, generation_);
  // The parts are asked for through a function, so the quit works on the session that exists then
  // and not on the state at construction.
  quit_ = std::make_unique<QuitSequence>(deps_.timers, [this] { return sessionSteps_->quitParts(); });
  lock_ = std::make_unique<ScreenLockMute>([this] { return settings()->muteOnLock; },
                                           [this] { return sessionSteps_->microphone(); });
  autostart_ = std::make_unique<ControllerAutostart>(ControllerAutostart::Deps{
      .io = [this] { return autostartIo_; },
      .settings = [this] { return settings(); },
      .notify = [this] { emit changed(); },
  });
  setup_ = std::make_unique<ControllerSetup>(*this, deps_.clock, deps_.timers);
  reports_ = std::make_unique<ControllerReports>(ControllerReports::Deps{
      .clock = deps_.clock,
      .platform = deps_.capabilities.platform,
      .osVersion = deps_.osVersion,
      .settings = [this] { return settings(); },
      .updateSettings = [this](SettingsPtr s) { updateSettings(std::move(s)); },
      .api = [this] { return _signedIn() ? _signedIn()->api : nullptr; },
      .token = [this] { return session() ? session()->token : QString(); },
      .update = [this] { return update_; },
  });
  prefs_ = std::make_unique<ControllerPreferences>(ControllerPreferences::Deps{
      .autostart = *autostart_,
      .settings = [this] { return settings(); },
      .updateSettings = [this](SettingsPtr s) { updateSettings(std::move(s)); },
      .notify = [this] { emit changed(); },
      .shareActivity = [this](bool on) { presence_->setShare(on); },
      .pushOptionsChanged = [this] { return push_->dndChanged(); },
      .checkStatus = [this] { return checkStatus(); },
      .permission = [this] { return notificationPermission(); },
      .readPermission = [this] { desktopNotices_->readPermission(); },
      .streams = [this] { return streamSession(); },
  });
  // `restart` returns a reference to the controller's member, and `update` reads its member at
  // each call. Both are set after construction, and copies taken here would stay empty.
  actions_ = std::make_unique<ControllerActions>(ControllerActions::Deps{
      .preferences = *preferences_,
      .settingsStore = deps_.settingsStore,
      .world = [this] { return world(); },
      .send = [this](const ClientMsg& f) { return send(f); },
      .recordableEditable = [this] { return voiceRecordableEditable(); },
      .recordable = [this] { return voiceRecordable(); },
      .update = [this] { return update_; },
      .restart = [this]() -> const ControllerActions::RestartAction& { return restart_; },
      .reportRollback =
          [this](QString failed, QString running, QString reason) {
            reports_->rollback(std::move(failed), std::move(running), std::move(reason));
          },
  });
}

// The `unique_ptr` members can only be destroyed where their types are complete, which the
// includes above provide.
AppController::~AppController() = default;

// Builds a new `Presence` each time, because the activity source is copied into it as a plain
// pointer and has no callback. What the previous object remembered goes with it, so callers
// replace the whole object and not just the source.
void AppController::_makePresence() {
  Presence::Deps p{
      .clock = deps_.clock,
      .timers = deps_.timers,
      .statusesSupported = [this] { return world()->statusesSupported; },
      .linkReady = [this] { return link() && link()->state() == LinkState::ready; },
      .inCall = [this] { return inCall(); },
      .dnd = [this] { return settings()->statusDnd; },
      .shareActivity = [this] { return settings()->shareActivity; },
      .generation = [this] { return generation_.value(); },
      .send = [this](const ClientMsg& f) { return send(f); },
      .notify = [this] { emit changed(); },
      .idleSource = statusIdle_.get(),
      .activitySource = activitySource_,
      .windowHidden = [this] { return windowHidden_ && windowHidden_(); },
  };
  presence_ = std::make_unique<Presence>(std::move(p));
}

// --- Set after construction.

void AppController::setWindowHidden(std::function<bool()> hidden) {
  windowHidden_ = std::move(hidden);
}

// The member is assigned first, since `_makePresence` reads it.
void AppController::setActivitySource(ActivitySource* source) {
  activitySource_ = source;
  _makePresence();
}

// No rebuild is needed here: `PlatformIdle` refers to `idleSource_` itself and sees the new
// pointer on its next reading.
void AppController::setIdleSource(IdleSource* source, AppInputIdle* appInput) {
  idleSource_ = source;
  appInput_ = appInput;
}

void AppController::setAutostart(Autostart* autostart) {
  autostartIo_ = autostart;
}

void AppController::setRestartAction(std::function<QCoro::Task<void>()> restart) {
  restart_ = std::move(restart);
}

void AppController::setUpdateController(UpdateController* update) {
  update_ = update;
}

// The action is stored here as well as handed on, because `_makeNotices` builds a new notices
// object later and has to give it the same action again. `setShowWindowAction` does likewise.
void AppController::setFlashAction(std::function<void()> flash) {
  flash_ = std::move(flash);
  desktopNotices_->setFlashCallback(flash_);
}

void AppController::setShowWindowAction(std::function<void()> show) {
  showWindow_ = std::move(show);
  desktopNotices_->setShowCallback(showWindow_);
}

void AppController::setProbeRetry(std::function<void()> retry) {
  probeRetry_ = std::move(retry);
}

// The notifier is a plain pointer inside the notices' dependencies, so changing it means building
// the object again.
void AppController::setNotifier(Notifier* notifier) {
  notifier_ = notifier;
  _makeNotices();
}

void AppController::setVoiceNotes(std::shared_ptr<VoiceNotes> notes) {
  voiceNotes_ = std::move(notes);
}

void AppController::setVoicePlayer(VoicePlayer* player) {
  voicePlayer_ = player;
}

// Runs once in the constructor and again for each `setNotifier`. Other parts must reach the
// notices through `desktopNotices_` at the time of use, because the old object is destroyed when
// the new one is assigned.
void AppController::_makeNotices() {
  DesktopNotices::Deps d{
      .clock = deps_.clock,
      .notifier = notifier_,
      .noticesHere = deps_.capabilities.desktopNotices && !deps_.capabilities.touch,
      .session = generation_,
      .settings = [this] { return settings(); },
      .world = [this] { return world(); },
      .texts = [this]() -> const AppLocalizations& { return texts(); },
      .focused = [this] { return unread_->focused(); },
      .inCall = [this] { return inCall(); },
      .deafened = [this] { return voiceSession() && voiceSession()->deafened(); },
      .playCue =
          [this](NoticeCue cue) {
            if (voiceSession())
              voiceSession()->playCue(cue == NoticeCue::message ? SessionCue::message : SessionCue::voiceActivity);
          },
      .openChannel = [this](qint64 id) { openChannel(id); },
      .notify = [this] { emit changed(); },
  };
  // A new notices object has to read the permission itself. That is done only if the previous one
  // already knew its answer; in the constructor there is no previous one, so nothing is asked
  // before `start` makes the first reading.
  const NotifierPermission before = desktopNotices_ ? desktopNotices_->permission() : NotifierPermission::unknown;
  desktopNotices_ = std::make_unique<DesktopNotices>(std::move(d));
  desktopNotices_->setFlashCallback(flash_);
  desktopNotices_->setShowCallback(showWindow_);
  if (before != NotifierPermission::unknown)
    desktopNotices_->readPermission();
}

NotifierPermission AppController::notificationPermission() const {
  return desktopNotices_->permission();
}

// --- State.

const SettingsPtr& AppController::settings() const {
  return preferences_->settings();
}

AppLanguage AppController::language() const {
  return preferences_->language();
}

// The reference points into the cached texts and is good for immediate use. Code that keeps the
// texts across a possible language change should hold the pointer from `localizations()`.
const AppLocalizations& AppController::texts() const {
  return *localizations();
}

std::shared_ptr<const AppLocalizations> AppController::localizations() const {
  // The cache is compared with the current language on each call, so no one has to reset it when
  // the language changes. Holders of the earlier shared pointer keep valid texts in the old
  // language.
  if (!texts_ || texts_->language() != language())
    texts_ = strings(language());
  return texts_;
}

WorldPtr AppController::world() const {
  return worldModel_->world();
}

std::optional<LinkState> AppController::linkState() const {
  return link() ? std::optional<LinkState>(link()->state()) : std::nullopt;
}

bool AppController::connecting() const {
  return link() && (link()->state() == LinkState::waiting || link()->state() == LinkState::connecting);
}

std::optional<QString> AppController::voiceInputLabel() const {
  if (!deps_.capabilities.voiceDeviceLabel || !voiceSession())
    return std::nullopt;
  return voiceSession()->inputDeviceLabel();
}

std::optional<QString> AppController::checkMicName() const {
  // Checked ahead of the device conditions, so the test tone gives its fixed name even without a
  // voice session or device choice.
  if (testToneMic_)
    return QStringLiteral("tone:440");
  if (!deps_.capabilities.deviceChoice || !voiceSession())
    return std::nullopt;
  return voiceSession()->inputDeviceLabel();
}

// Created on first use. The book asks for the API through a function on each operation, so it
// holds no pointer into a session that may have ended. `invites()` and `profileEditor()` are built
// the same way.
FeedbackBook& AppController::feedback() {
  if (!feedback_)
    feedback_ = std::make_unique<FeedbackBook>(feedbackOps([this] { return api(); }), generation_);
  return *feedback_;
}

// Returns null as long as no store was supplied, so callers have to check. The first call with a
// store creates the object and later ones return the same.
DetailedLogs* AppController::detailedLogs() {
  const DetailedLogsIo& io = deps_.detailedLogs;
  if (!detailedLogs_ && io.store) {
    auto write = [this](const DetailedLogSettings& d) {
      // `qint64` and `std::int64_t` may be distinct types of equal width, `long long` against
      // `long`, so the value is converted explicitly. Nothing is lost, and an absent one stays
      // absent.
      const auto wide = [](std::optional<qint64> v) {
        return v ? std::optional<std::int64_t>(*v) : std::optional<std::int64_t>();
      };
      updateSettings(settings()->copyWith({.detailedLogsUntil = wide(d.until), .detailedLogsAck = wide(d.ack)}));
    };
    // The settings are the only storage of these two values: `write` puts them there and `read`
    // takes them back, so they are kept together with the other settings.
    auto read = [this] {
      const SettingsPtr s = settings();
      DetailedLogSettings d;
      if (s->detailedLogsUntil)
        d.until = *s->detailedLogsUntil;
      if (s->detailedLogsAck)
        d.ack = *s->detailedLogsAck;
      return d;
    };
    // A missing switch becomes a function that does nothing, so the logs can call it without
    // testing for an empty one.
    auto sink = io.sinkSwitch ? io.sinkSwitch : [](bool) {};
    detailedLogs_ = std::make_unique<DetailedLogs>(*io.store, deps_.osVersion, std::move(write), std::move(sink),
                                                   std::move(read), deps_.clock, deps_.timers, io.scrubber,
                                                   io.todayLog ? io.todayLog : todayLogText);
  }
  return detailedLogs_.get();
}

InviteBook& AppController::invites() {
  if (!invites_)
    invites_ = std::make_unique<InviteBook>(inviteOps([this] { return api(); }), generation_, deps_.clock);
  return *invites_;
}

ProfileEditor& AppController::profileEditor() {
  if (!profileEditor_) {
    ProfileEditor::Deps d;
    bindProfileRest(d, [this] { return api(); });
    d.current = [this] { return world()->myProfile(); };
    // A saved profile is fed to the world as if the server had announced it, so the user's own
    // view changes along the path used for profile updates from the link.
    d.saved = [this](const Profile& p) { worldModel_->onMessage(ServerMsg(ServerProfileUpdated{p})); };
    profileEditor_ = std::make_unique<ProfileEditor>(std::move(d), generation_, deps_.timers);
  }
  return *profileEditor_;
}

// --- Start and login.

QCoro::Task<void> AppController::start() {
  // The controller can be destroyed while the coroutine is suspended. The QPointer then turns
  // null, and after each await it must be tested before any member is touched, in the catch branch
  // too.
  QPointer<AppController> self(this);
  desktopNotices_->readPermission();
  try {
    co_await _start();
  } catch (...) {
    if (!self)
      co_return;
    // Whatever goes wrong in `_start`, the route must leave `starting`, or the user would have no
    // screen to act on. Only the exception's type is logged, not its text.
    log_.severe(QStringLiteral("start failed, showing login: ") + exceptionTypeName(std::current_exception()));
    route_ = AppRoute::login;
    emit changed();
  }
}

QCoro::Task<void> AppController::_start() {
  QPointer<AppController> self(this);
  auto loadTask = deps_.settingsStore.load();
  auto loaded = co_await std::move(loadTask);
  if (!self)
    co_return;
  if (!loaded) {
    log_.warning(QStringLiteral("settings unreadable, using defaults: ") + QString::fromStdString(loaded.error().code));
    // Unreadable settings do not stop the start; the defaults are put in place in memory through
    // `setSettings`, and no update is made from here.
    preferences_->setSettings(AppSettings::defaults()->withSoundDefaults());
  } else {
    const SettingsPtr stored = loaded.value().settings;
    preferences_->setSettings(stored);
    if (loaded.value().notSaved)
      _notifyQueued([this] { emit settingsNotSaved(settingsNotSavedLine()); });
    // The stored settings are already in place, and the adjusted copy is derived from them in two
    // steps: the setup check is marked only on platforms with native health, then the migration
    // runs.
    SettingsPtr next = deps_.capabilities.nativeHealth ? stored->withSetupCheckDecided() : stored;
    next = next->migrated(deps_.capabilities.nativeChains);
    // The comparison is by content, through the JSON form, because `next` may be another object
    // with equal values. When nothing was migrated, `updateSettings` is not called at all.
    if (next->toJson() != stored->toJson()) {
      log_.info(QStringLiteral("voice defaults %1: %2")
                    .arg(next->voiceDefaults)
                    .arg(QLatin1String(pttModeWire(next->pttMode))));
      updateSettings(next);
    }
  }
  // From here on the settings are final for the start, so the login form and the sharing flag take
  // their values only now.
  loginFlow_->setServerText(settings()->server);
  presence_->setShare(settings()->shareActivity);
  // Started but not awaited: a slow or failing autostart check must not hold up the login, and its
  // failure only goes to the log.
  spawnNamed(healAutostart(), log_, QStringLiteral("autostart heal failed"));
  if (DetailedLogs* logs = detailedLogs())
    spawnNamed(logs->start(), log_, QStringLiteral("detailed logs not started"));

  auto sessionTask = deps_.sessions.load();
  auto stored = co_await std::move(sessionTask);
  if (!self)
    co_return;
  // Unreadable storage is treated like having no session: it is logged and the login screen
  // follows. A stored session fills the form in any case, but only one with a token is opened;
  // with an empty token the user gets the login screen with server and name filled in.
  if (!stored) {
    log_.warning(QStringLiteral("secret storage unreadable: ") + QString::fromStdString(stored.error().code));
  } else if (const std::optional<Session>& s = stored.value()) {
    loginFlow_->setServerText(s->server.toString());
    loginFlow_->setUserNameText(s->username);
    if (!s->token.isEmpty()) {
      _open(*s);
      co_return;
    }
  }
  route_ = AppRoute::login;
  emit changed();
}

std::optional<QUrl> AppController::normalizeServer(const QString& text) {
  // The qualification is required. Inside the class the bare name finds this member first, and the
  // function would call itself without end.
  return tovrin::app::normalizeServer(text);
}

QCoro::Task<void> AppController::login(QString server, QString username, QString password, bool create,
                                       QString invite) {
  return loginFlow_->login(std::move(server), std::move(username), std::move(password), create, std::move(invite));
}

QCoro::Task<void> AppController::askPasswordReset(QString server, QString username) {
  return loginFlow_->askPasswordReset(std::move(server), std::move(username));
}

QCoro::Task<void> AppController::completePasswordReset(QString password) {
  return loginFlow_->completePasswordReset(std::move(password));
}

void AppController::clearLoginMessage() {
  loginFlow_->clearLoginMessage();
}

void AppController::_open(const Session& session) {
  // The old link is closed and a waiting password reset cancelled before the new session is set
  // up, so neither can act on it. The new link starts last, when session and route are in place,
  // because its state reports come back through `_onLink`.
  _closeLink();
  resetFlow_->cancel();
  sessionSteps_->open(session);
  route_ = AppRoute::home;
  emit changed();
  noteRollback();
  if (update_)
    update_->start();
  // Looked up again at this point and not held from before, since the slots run by `changed` and
  // the steps above may have altered the session.
  if (link())
    link()->start();
}

int AppController::_closeLink() {
  return drop_->_closeLink();
}

void AppController::_onLink(TovrinConnection* link) {
  // A report from a link that has since been replaced is ignored; otherwise the end of an old
  // connection could log out the new session.
  if (!link || link != this->link())
    return;
  const LinkState state = link->state();
  // A logged-out link ends the session and does not count as a lost connection. The session owns
  // the link, so `link` must not be used after `sessionRejected`.
  if (state == LinkState::loggedOut) {
    sessionRejected(link->endReason());
    return;
  }
  // Each state short of ready counts as a loss. A reconnect that reports waiting and then
  // connecting calls `onLinkLost` and `linkLost` twice, so both have to bear repetition.
  if (state != LinkState::ready) {
    presence_->onLinkLost();
    if (streamSession())
      streamSession()->linkLost();
  }
  emit changed();
}

void AppController::setStreamProbe(std::optional<StreamProbe> probe) {
  // Stored before the streams are told, because they read the new value through the `probe`
  // callback.
  probe_ = std::move(probe);
  if (streamSession())
    streamSession()->probeChanged();
  emit changed();
}

void AppController::windowFocused(bool focused) {
  unread_->setFocused(focused);
}

void AppController::sessionRejected(const std::optional<QString>& reason) {
  drop_->sessionRejected(reason);
}

std::optional<QString> AppController::_livekitUrl() const {
  const WorldPtr w = world();
  if (const auto* livekit = w->voiceBackend ? w->voiceBackend->as<VoiceBackendLivekit>() : nullptr)
    return livekit->url;
  return std::nullopt;
}

std::optional<std::int64_t> AppController::_myVoiceChannel() const {
  // Without `me` the user's own id is not known yet, so there is no channel to look up.
  const WorldPtr w = world();
  if (!w->me)
    return std::nullopt;
  return w->voiceChannelOf(w->me->id);
}

const TovrinApi& AppController::_apiOrOffline() const {
  if (!api())
    throw kLoggedOut;
  return *api();
}

void AppController::_notifyQueued(std::function<void()> emitter) {
  // The emitter runs on a later turn of the event loop, after the current call has unwound, so
  // slots cannot re-enter code that is halfway through a change. Qt drops the queued call if the
  // controller is destroyed first.
  QMetaObject::invokeMethod(this, std::move(emitter), Qt::QueuedConnection);
}

// --- Chat operations.

bool AppController::send(const ClientMsg& frame, const QVariant& extra) {
  // With an outbox, a message is handed over and true is returned at once: it means accepted for
  // sending, not that the server has it. The typing sender is told first, since a sent message
  // ends the typing in that channel. Reactions and pins also go by the outbox, which decides their
  // result.
  if (const auto* m = frame.as<ClientMsgSend>()) {
    typingSender_->sent(m->channelId);
    if (outbox()) {
      outbox()->submit(*m, newestKnownId(*world()), extra);
      return true;
    }
  } else if (outbox()) {
    if (const auto* r = frame.as<ClientReact>())
      return outbox()->react(*r);
    if (const auto* p = frame.as<ClientPin>())
      return outbox()->pin(*p);
  }
  // Other frames go straight to the link, as do messages, reactions and pins when there is no
  // outbox. They are not stored: with no link the frame is dropped and the caller gets false.
  if (!link()) {
    log_.fine(QStringLiteral("send dropped: no link"));
    return false;
  }
  const bool sent = link()->send(frame);
  // Edits and deletes bypass the outbox but it is still told of them, and only when the link took
  // the frame.
  if (sent && outbox() && (frame.is<ClientMsgEdit>() || frame.is<ClientMsgDelete>()))
    outbox()->noteOther();
  return sent;
}

void AppController::onHistory(std::int64_t channelId, const HistoryResponse& page, bool older, bool joined) {
  // Must be worked out before the page is merged below. Afterwards the world already contains the
  // page's messages, and none of them would count as new for the unread marks.
  const HistoryNews news = historyNews(*world(), channelId, page, older);
  worldModel_->onHistory(channelId, page, older, joined);
  // A reader paging through huge pages brings in as much as a flood of frames does.
  quiet_->heard(std::max<std::int64_t>(1, static_cast<std::int64_t>(page.messages.size())));
  if (outbox())
    outbox()->onPage(channelId, page, older);
  unread_->onRefetched(channelId, news.messages, news.mentions);
}

QCoro::Task<HistoryResponse> AppController::history(std::int64_t channelId, std::optional<std::int64_t> before,
                                                    std::optional<std::int64_t> limit) {
  // The shared pointer lives in the coroutine's frame, so a logout during the request does not
  // destroy the API object it runs on. `pins`, `search` and `upload` rely on the same. As these
  // are coroutines, being logged out surfaces when the task is awaited.
  const std::shared_ptr<const TovrinApi> api = _apiShared();
  co_return co_await api->history(channelId, before, limit);
}

QCoro::Task<HistoryResponse> AppController::pins(std::int64_t channelId) {
  const std::shared_ptr<const TovrinApi> api = _apiShared();
  co_return co_await api->pins(channelId);
}

QCoro::Task<HistoryResponse> AppController::search(std::int64_t channelId, QString query) {
  const std::shared_ptr<const TovrinApi> api = _apiShared();
  co_return co_await api->search(channelId, query);
}

QCoro::Task<Attachment> AppController::upload(QByteArray bytes, QString contentType, std::optional<QString> name) {
  const std::shared_ptr<const TovrinApi> api = _apiShared();
  co_return co_await api->upload(bytes, contentType, name);
}

std::shared_ptr<const TovrinApi> AppController::_apiShared() const {
  if (!api())
    throw kLoggedOut;
  return _signedIn()->api;
}

const SignedInSession* AppController::_signedIn() const {
  // The null check covers the constructor: parts built before `sessionSteps_` hold callbacks that
  // may ask for the session, and they get the signed-out answer.
  return sessionSteps_ ? sessionSteps_->signedIn() : nullptr;
}

std::shared_ptr<const Session> AppController::session() const {
  const SignedInSession* in = _signedIn();
  return in ? in->session : nullptr;
}

// This accessor and the ones for outbox, link, voice and streams lend plain pointers into the
// session. They are null when signed out and end with the session, so do not keep one across an
// await or an emitted signal; ask again.
const TovrinApi* AppController::api() const {
  const SignedInSession* in = _signedIn();
  return in ? in->api.get() : nullptr;
}

SendOutbox* AppController::outbox() const {
  const SignedInSession* in = _signedIn();
  return in ? in->outbox.get() : nullptr;
}

TovrinConnection* AppController::link() const {
  const SignedInSession* in = _signedIn();
  return in ? in->link.get() : nullptr;
}

SessionVoice* AppController::voiceSession() const {
  const SignedInSession* in = _signedIn();
  return in ? in->voice.get() : nullptr;
}

SessionStreams* AppController::streamSession() const {
  const SignedInSession* in = _signedIn();
  return in ? in->streams.get() : nullptr;
}

std::optional<QUrl> AppController::fileUri(const QString& fileName) const {
  if (!api())
    return std::nullopt;
  return api()->fileUri(fileName);
}

QStringList AppController::typersIn(std::int64_t channelId) const {
  const WorldPtr w = world();
  QStringList names;
  // The line names three at most and says "several" beyond: a crowd costs no more than four.
  for (const qint64 id : typing_->typers(channelId, deps_.clock.monotonic_ms(), 4))
    names.append(w->nameOf(id, QStringLiteral("#") + QString::number(id)));
  // A typer whose name the world does not know is listed by number, so id 42 reads `#42`.
  return names;
}

void AppController::typingIn(std::int64_t channelId) {
  // No typing frame goes out unless the server relays them. `admit` then decides whether one is
  // due now, and `send` passes it to the link directly, since it is none of the kinds the outbox
  // takes.
  if (!world()->typingRelay || !link())
    return;
  if (typingSender_->admit(channelId, deps_.clock.monotonic_ms()))
    send(ClientMsg(ClientTyping{channelId}));
}

bool AppController::sendVoiceNote(std::int64_t channelId, const QByteArray& ogg, std::int64_t durationMs) {
  // Voice notes have no direct way to the link: without an outbox the note is refused with false
  // and the caller still has the recording.
  if (!outbox())
    return false;
  typingSender_->sent(channelId);
  outbox()->submitVoiceNote(channelId, ogg, newestKnownId(*world()), durationMs);
  return true;
}

bool AppController::edit(std::int64_t messageId, const QString& content) {
  return send(ClientMsg(ClientMsgEdit{messageId, content}));
}

bool AppController::remove(std::int64_t messageId) {
  return send(ClientMsg(ClientMsgDelete{messageId}));
}

bool AppController::react(std::int64_t messageId, const QString& emoji, bool on) {
  return send(ClientMsg(ClientReact{messageId, emoji, on}));
}

bool AppController::pin(std::int64_t messageId, bool on) {
  return send(ClientMsg(ClientPin{messageId, on}));
}

void AppController::openChannel(std::int64_t channelId) {
  // Queued, so whoever asks for the channel, a clicked notice for example, finishes its own work
  // before the view switches.
  _notifyQueued([this, channelId] { emit openRequests(channelId); });
}

// --- Settings.

void AppController::updateSettings(SettingsPtr settings) {
  preferences_->updateSettings(std::move(settings));
}

bool AppController::channelMuted(std::int64_t channelId) const {
  return mutes_->channelMuted(channelId);
}

void AppController::setChannelMuted(std::int64_t channelId, bool muted) {
  mutes_->setChannelMuted(channelId, muted);
}

std::set<std::int64_t> AppController::mutedNow() const {
  // The preference hooks are installed before `mutes_` exists and may call this during
  // construction; nothing counts as muted until then.
  return mutes_ ? mutes_->_mutedNow() : std::set<std::int64_t>{};
}

// --- Status and input.

QCoro::Task<void> AppController::checkStatus() {
  return presence_->checkStatus();
}

bool AppController::inCall() const {
  return voiceSession() && voiceSession()->inCall();
}

void AppController::offScreen(bool off) {
  if (!appInput_)
    return;
  appInput_->offScreen(off);
  // Returning to the screen checks the status at once. Going off screen only records the fact.
  if (!off)
    spawnNamed(checkStatus(), log_, QStringLiteral("status check failed"));
}

void AppController::noteInput() {
  if (!appInput_)
    return;
  appInput_->noteInput();
  // Input is reported often, so a check is started only when the last status was away, the one
  // that fresh input should end.
  if (presence_->lastStatus() == UserStatus::away)
    spawnNamed(checkStatus(), log_, QStringLiteral("status check failed"));
}

void AppController::_serverError(const ServerError& error) {
  // The raw error is announced in any case. If its code fits an admin action on the current
  // target, a readable line follows as a second signal, and the log entry passes through
  // `cleanDetail`.
  _notifyQueued([this, error] { emit serverErrors(error); });
  const std::optional<UserLine> refusal = adminRefusalLine(error.code, actions_->target());
  if (!refusal)
    return;
  log_.info(QStringLiteral("admin refused: ") + serverErrorDetail(error.code, error.message, cleanDetail));
  _notifyQueued([this, line = *refusal] { emit adminProblems(line); });
}

// --- Preferences.

bool AppController::autostartOn() const {
  // The state found by the autostart part has precedence; the stored setting only answers while
  // there is none.
  return autostart_->state().value_or(settings()->runAtStartup);
}

void AppController::refreshAutostart() {
  // A job that writes nothing: the write path already reads the state back and reports failures.
  autostart_->write([](Autostart&) { return base::Result<void>(); });
}

QCoro::Task<void> AppController::logOut() {
  return drop_->_dropSession();
}

const std::set<QString>& AppController::advancedSections() const {
  return settings()->advancedSections;
}

UserStatus AppController::myStatus() const {
  const WorldPtr w = world();
  // On a ready link the server's record decides, and a user without an entry counts as online.
  // Otherwise the last status this client worked out is used, and failing that the do-not-disturb
  // setting.
  if (w->me && w->statusesSupported && linkState() == LinkState::ready)
    return w->statuses.value(w->me->id).value_or(UserStatus::online);
  if (const auto last = presence_->lastStatus())
    return *last;
  return settings()->statusDnd ? UserStatus::dnd : UserStatus::online;
}

bool AppController::dndElsewhere() const {
  // True when the status is do-not-disturb but the local setting is off, so the cause is not this
  // client's own switch.
  return myStatus() == UserStatus::dnd && !settings()->statusDnd;
}

std::optional<QString> AppController::myActivityShown() const {
  const WorldPtr w = world();
  if (w->me && w->activitiesSupported && linkState() == LinkState::ready)
    return w->activities.value(w->me->id);
  return presence_->myActivity();
}

// --- Actions and reports.

void AppController::adminKick(std::int64_t userId) {
  actions_->adminKick(userId);
}

void AppController::adminMute(std::int64_t userId) {
  actions_->adminMute(userId);
}

void AppController::setAdmin(std::int64_t userId, bool on) {
  actions_->setAdmin(userId, on);
}

void AppController::decidePasswordReset(const QString& resetId, const QString& username, bool approve) {
  actions_->decidePasswordReset(resetId, username, approve);
}

bool AppController::voiceRecordableShown() const {
  return world()->recordingSupported;
}

bool AppController::voiceRecordableEditable() const {
  // The change is sent as a frame, so it can only be edited while the link is ready.
  return voiceRecordableShown() && linkState() == LinkState::ready;
}

bool AppController::voiceRecordable() const {
  const WorldPtr w = world();
  // Before the user's own id is known, recording counts as allowed.
  return !w->me || w->allowsRecording(w->me->id);
}

void AppController::setVoiceRecordable(bool allowed) {
  actions_->setVoiceRecordable(allowed);
}

void AppController::setAudioHealthAccess(AudioHealthAccess access) {
  setup_->setAccess(std::move(access));
}

void AppController::openSetupCheck() {
  setup_->open();
}

void AppController::maybeSetupCheck() {
  const SettingsPtr s = settings();
  // The frames call this through `afterReady`. Only a stored value of 0 opens the check, so once
  // the setting holds another number later calls do nothing.
  if (deps_.capabilities.nativeHealth && s && s->setupCheck == 0) {
    openSetupCheck();
  }
}

SetupCheck* AppController::setupCheck() const {
  return setup_->check();
}

void AppController::finishSetupCheck() {
  setup_->finish();
}

QCoro::Task<UndoResult> AppController::undoWindowsChange(WindowsChange change) {
  return setup_->undo(std::move(change));
}

void AppController::sendHealthReport(const HealthOutcome& outcome, const QString& context) {
  reports_->health(outcome, context);
}

void AppController::sendWatchReport(const WatchReport& report) {
  reports_->watch(report);
}

void AppController::sendSetupReport(const QString& name, const QString& message, const QStringList& lines) {
  reports_->setup(name, message, lines);
}

// --- Ends of the run.

QCoro::Task<void> AppController::shutdown() {
  return quit_->shutdown();
}

void AppController::stopBackground() {
  // Presence keeps its own copy of the source pointer, so clearing the member is not enough: a new
  // object without a source has to replace it. After this the old source is no longer used from
  // here and its owner may release it.
  activitySource_ = nullptr;
  _makePresence();
  typingTimer_->cancel();
  if (update_)
    update_->stop();
}

void AppController::onScreenLock(bool locked) {
  lock_->onScreenLock(locked);
}

QCoro::Task<void> AppController::healAutostart() {
  return autostart_->heal();
}

void AppController::noteRollback() {
  actions_->noteRollback();
}

QCoro::Task<void> AppController::restartAndRejoinCall(std::optional<QString> game) {
  return actions_->restartAndRejoinCall(std::move(game));
}

void AppController::setStartInTray(bool on) {
  // The switches name their settings field by member pointer and leave the rest to
  // `ControllerPreferences`. That part holds the autostart, presence, push and status callbacks; a
  // bare `updateSettings` call would change the value without passing through it.
  prefs_->set(&AppSettings::startInTray, on);
}
void AppController::setRunAtStartup(bool on) {
  prefs_->set(&AppSettings::runAtStartup, on);
}
void AppController::setShowActivity(bool on) {
  prefs_->set(&AppSettings::showActivity, on);
}
void AppController::setShareActivity(bool on) {
  prefs_->set(&AppSettings::shareActivity, on);
}
void AppController::setFlashTaskbar(bool on) {
  prefs_->set(&AppSettings::flashTaskbar, on);
}
void AppController::setMentionNotify(bool on) {
  prefs_->set(&AppSettings::mentionNotify, on);
}
void AppController::setVoiceNotify(bool on) {
  prefs_->set(&AppSettings::voiceNotify, on);
}
void AppController::setVoiceNotifySound(bool on) {
  prefs_->set(&AppSettings::voiceNotifySound, on);
}
void AppController::setMuteOnLock(bool on) {
  prefs_->set(&AppSettings::muteOnLock, on);
}
void AppController::setDnd(bool on) {
  prefs_->set(&AppSettings::statusDnd, on);
}
void AppController::setLanguage(AppLanguage language) {
  prefs_->setLanguage(language);
}
void AppController::setAdvancedOpen(const QString& section, bool open) {
  prefs_->setAdvancedOpen(section, open);
}
void AppController::setStreamSettings(const StreamSettings& streaming) {
  prefs_->setStreamSettings(streaming);
}
void AppController::setUiScale(double scale) {
  prefs_->setUiScale(scale);
}
void AppController::stepUiScale(int direction) {
  prefs_->stepUiScale(direction);
}
void AppController::setNickname(std::int64_t userId, const std::optional<QString>& nickname) {
  prefs_->setNickname(userId, nickname);
}

}  // namespace tovrin::app
