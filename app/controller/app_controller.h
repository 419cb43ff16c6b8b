#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/controller/login_flow.h"
#include "app/controller/session_drop.h"
#include "app/controller/session_services.h"
#include "app/copy/user_line.h"
#include "app/diag/detailed_logs.h"
#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/net/tovrin_api.h"
#include "app/net/tovrin_connection.h"
#include "app/net/ws_socket.h"
#include "app/platform/capabilities.h"
#include "app/platform/notifier.h"
#include "app/proto/client_msg.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_msg.h"
#include "app/settings/app_settings.h"
#include "app/settings/session_store.h"
#include "app/settings/windows_change.h"
#include "app/state/mentions.h"
#include "app/state/voice_notice_rules.h"
#include "app/state/world.h"
#include "base/clock.h"
#include "tovrin/version.h"

class QNetworkAccessManager;

namespace tovrin::app {

class Autostart;
class ChannelMutes;
class ControllerActions;
class ControllerAutostart;
class ControllerSetup;
class SetupCheck;
class TestTonePlayer;
struct AudioHealthAccess;
class ControllerFrames;
struct SignedInSession;
class DesktopNotices;
class PasswordResetFlow;
class PushManager;
class WebPush;
class ControllerPreferences;
class ControllerReports;
class ControllerSession;
class FeedbackBook;
class HistoryLoads;
class IdleSource;
class InviteBook;
class LoginFlow;
class MessagePing;
class Preferences;
class Presence;
class ProfileEditor;
class QuitSequence;
class ScreenLockMute;
class SendOutbox;
class SettingsStore;
class TypingModel;
class TypingSender;
class TypingTimer;
class QuietTidy;
class UnreadModel;
class UpdateController;
class VoiceNoticeRules;
class VoiceNotes;
class VoicePlayer;
class WorldModel;
class ActivitySource;
class AppInputIdle;
class StatusIdleSource;

enum class AppRoute { starting, login, home };
QString appRouteName(AppRoute route);

class AppController;
struct ControllerEdges;
struct ControllerStores;
struct SessionFactories;
std::unique_ptr<AppController> wireController(ControllerStores& stores, const ControllerEdges& edges,
                                              SessionFactories sessions);

/// Only start-up's wiring fills the controller's dependencies: a test takes its controller from
/// the same wiring, so it runs the services the program runs.
class WiringKey {
  WiringKey() = default;
  friend std::unique_ptr<AppController> wireController(ControllerStores& stores, const ControllerEdges& edges,
                                                       SessionFactories sessions);
};

/// What start-up hands the controller; fixed for the run.
struct ControllerDeps {
  WiringKey key;
  Capabilities capabilities;
  base::Clock& clock;
  base::Timers& timers;
  QNetworkAccessManager& http;
  SessionStore& sessions;
  SettingsStore& settingsStore;
  QString osVersion;
  /// Empty: the platform's WebSocket dialler.
  WsConnector dialler;
  /// Empty: the REST client of the session's server.
  AuthCalls auth;
  /// Empty: no voice or stream session until those services exist.
  VoiceSessionFactory voiceSessions;
  StreamSessionFactory streamSessions;
  /// No store: no detailed logs this run.
  DetailedLogsIo detailedLogs;
};

/// The one central controller of the module: owns the run's models and the signed-in session's
/// services, and wires them to each other. The work itself lives in its delegates (login, frames,
/// presence, mutes, drop, quit, preferences, actions and reports). Event-loop thread only; every
/// task checks that the controller is alive and the session generation unchanged after each wait.
class AppController : public QObject {
  Q_OBJECT

 public:
  static inline const QString kClientVersion = QString::fromLatin1(kProductVersion);
  static constexpr std::int64_t kQuitLimitMs = 3'000;

  explicit AppController(ControllerDeps deps, QObject* parent = nullptr);
  ~AppController() override;

  // --- Set by start-up or the window after construction.
  void setWindowHidden(std::function<bool()> hidden);
  void setActivitySource(ActivitySource* source);
  /// Not owned. `appInput` is the same source when it is the application's own input-idle
  /// source, which `offScreen` and `noteInput` feed; none otherwise.
  void setIdleSource(IdleSource* source, AppInputIdle* appInput);
  void setAutostart(Autostart* autostart);
  /// The platform's audio-health access for the setup check and undo; without it neither runs.
  void setAudioHealthAccess(AudioHealthAccess access);
  void setRestartAction(std::function<QCoro::Task<void>()> restart);
  void setUpdateController(UpdateController* update);
  void setFlashAction(std::function<void()> flash);
  void setShowWindowAction(std::function<void()> show);
  /// The probe loader's retry after a voice join.
  void setProbeRetry(std::function<void()> retry);
  /// Not owned; none: notices are not shown and the permission stays unknown.
  void setNotifier(Notifier* notifier);
  /// The voice-note recorder; none where the platform records none or the library is absent.
  void setVoiceNotes(std::shared_ptr<VoiceNotes> notes);
  /// Not owned; none: voice messages are not played here.
  void setVoicePlayer(VoicePlayer* player);
  using TestToneOpener = std::function<QCoro::Task<std::shared_ptr<TestTonePlayer>>()>;
  /// Opens the settings' test-sound player; empty where there is none.
  void setTestTone(TestToneOpener open) { testTone_ = std::move(open); }
  /// The test-tone mode: the level check records a synthetic 440 Hz tone instead of a microphone.
  void setTestToneMic(bool on) { testToneMic_ = on; }

  // --- State the views read.
  AppRoute route() const { return route_; }
  const SettingsPtr& settings() const;
  AppLanguage language() const;
  const AppLocalizations& texts() const;
  /// The same table, shared: views keep it while they render.
  std::shared_ptr<const AppLocalizations> localizations() const;
  const QString& serverText() const { return loginFlow_->serverText(); }
  const QString& userNameText() const { return loginFlow_->userNameText(); }
  bool busy() const { return loginFlow_->busy(); }
  const std::optional<UserLine>& loginMessage() const { return loginFlow_->loginMessage(); }
  const std::optional<UserLine>& loginNotice() const { return loginFlow_->loginNotice(); }
  /// The open session; a new object for each login, so its identity tells sessions apart.
  std::shared_ptr<const Session> session() const;
  const Capabilities& capabilities() const { return deps_.capabilities; }
  const SessionGeneration& generation() const { return generation_; }

  WorldModel& worldModel() const { return *worldModel_; }
  WorldPtr world() const;
  UnreadModel& unreadModel() const { return *unread_; }
  TypingModel& typingModel() const { return *typing_; }
  /// Says when the server has gone quiet after a burst: the time to give back what it brought.
  QuietTidy& quietTidy() const { return *quiet_; }
  HistoryLoads& historyLoads() const { return *loads_; }
  SendOutbox* outbox() const;
  TovrinConnection* link() const;
  std::optional<LinkState> linkState() const;
  /// The link exists and is waiting or connecting.
  bool connecting() const;
  SessionVoice* voiceSession() const;
  SessionStreams* streamSession() const;
  const std::optional<StreamProbe>& streamProbe() const { return probe_; }
  UpdateController* updateController() const { return update_; }
  /// The label of the voice session's chosen microphone, when the platform shows one.
  std::optional<QString> voiceInputLabel() const;
  /// The microphone the settings' level check records from: "tone:440" in the test-tone mode,
  /// else the chosen input's label where devices are chosen from menus; none: the default one.
  std::optional<QString> checkMicName() const;
  VoiceNotes* voiceNotes() const { return voiceNotes_.get(); }
  /// The recorder as the settings' microphone check holds it, outside a call.
  std::shared_ptr<VoiceNotes> voiceNotesShared() const { return voiceNotes_; }
  const TestToneOpener& testTone() const { return testTone_; }
  VoicePlayer* voicePlayer() const { return voicePlayer_; }
  /// The one HTTP client of the run: REST calls, downloads and pictures.
  QNetworkAccessManager& http() const { return deps_.http; }

  FeedbackBook& feedback();
  /// Made on first use; none when the run has no detailed-log store.
  DetailedLogs* detailedLogs();
  InviteBook& invites();
  ProfileEditor& profileEditor();

  // --- Start, login and session.
  QCoro::Task<void> start();
  QCoro::Task<void> login(QString server, QString username, QString password, bool create, QString invite);
  static std::optional<QUrl> normalizeServer(const QString& text);
  /// The password reset asked from the login screen.
  QCoro::Task<void> askPasswordReset(QString server, QString username);
  QCoro::Task<void> completePasswordReset(QString password);
  void clearLoginMessage();
  PasswordResetFlow& passwordReset() const { return *resetFlow_; }
  DesktopNotices& notices() const { return *desktopNotices_; }
  PushManager& push() const { return *push_; }
  void setStreamProbe(std::optional<StreamProbe> probe);
  void windowFocused(bool focused);
  void sessionRejected(const std::optional<QString>& reason);

  /// A REST client for the open session, or null without one. Valid until the session changes.
  const TovrinApi* api() const;

  // --- Operations the chat screens reach through their dependencies record.
  bool send(const ClientMsg& frame, const QVariant& extra = {});
  void onHistory(std::int64_t channelId, const HistoryResponse& page, bool older, bool joined = true);
  /// These fail with ApiException {0, "network", "Logged out."} without a session.
  QCoro::Task<HistoryResponse> history(std::int64_t channelId, std::optional<std::int64_t> before = std::nullopt,
                                       std::optional<std::int64_t> limit = std::nullopt);
  QCoro::Task<HistoryResponse> pins(std::int64_t channelId);
  QCoro::Task<HistoryResponse> search(std::int64_t channelId, QString query);
  QCoro::Task<Attachment> upload(QByteArray bytes, QString contentType, std::optional<QString> name = std::nullopt);
  /// None without a session.
  std::optional<QUrl> fileUri(const QString& fileName) const;
  QStringList typersIn(std::int64_t channelId) const;
  void typingIn(std::int64_t channelId);
  bool sendVoiceNote(std::int64_t channelId, const QByteArray& ogg, std::int64_t durationMs);
  bool edit(std::int64_t messageId, const QString& content);
  bool remove(std::int64_t messageId);
  bool react(std::int64_t messageId, const QString& emoji, bool on);
  bool pin(std::int64_t messageId, bool on);
  void openChannel(std::int64_t channelId);

  // --- Settings.
  /// Replaces the settings and saves them without waiting; does not notify.
  void updateSettings(SettingsPtr settings);
  bool channelMuted(std::int64_t channelId) const;
  void setChannelMuted(std::int64_t channelId, bool muted);
  std::set<std::int64_t> mutedNow() const;

  /// The preference setters (the settings page, the sidebar, the profile views and the shell).
  ControllerPreferences& prefs() { return *prefs_; }
  // The preference operations under their own names; each is the setter's for its field.
  void setStartInTray(bool on);
  void setRunAtStartup(bool on);
  void setShowActivity(bool on);
  void setShareActivity(bool on);
  void setFlashTaskbar(bool on);
  void setMentionNotify(bool on);
  void setVoiceNotify(bool on);
  void setVoiceNotifySound(bool on);
  void setMuteOnLock(bool on);
  void setDnd(bool on);
  void setLanguage(AppLanguage language);
  void setAdvancedOpen(const QString& section, bool open);
  void setStreamSettings(const StreamSettings& streaming);
  void setUiScale(double scale);
  void stepUiScale(int direction);
  void setNickname(std::int64_t userId, const std::optional<QString>& nickname);

  bool autostartOn() const;
  /// Reads the real autostart state back into `autostartOn`; listeners hear of it either way.
  void refreshAutostart();
  /// The user's log-out: the call and streams end, the link closes, the login view comes back and
  /// the stored session keeps the server and name with an empty token. No notice.
  QCoro::Task<void> logOut();
  const std::set<QString>& advancedSections() const;
  UserStatus myStatus() const;
  bool dndElsewhere() const;
  std::optional<QString> myActivityShown() const;
  NotifierPermission notificationPermission() const;

  // --- Status, activity and input.
  QCoro::Task<void> checkStatus();
  bool inCall() const;
  void offScreen(bool off);
  void noteInput();

  // --- Actions and reports.
  void adminKick(std::int64_t userId);
  void adminMute(std::int64_t userId);
  void setAdmin(std::int64_t userId, bool on);
  void decidePasswordReset(const QString& resetId, const QString& username, bool approve);
  void setVoiceRecordable(bool allowed);
  bool voiceRecordableShown() const;
  bool voiceRecordableEditable() const;
  bool voiceRecordable() const;
  void openSetupCheck();
  /// On every ready: opens the setup check while it is still to be offered (the setting is 0).
  void maybeSetupCheck();
  /// The open setup check; none while no check runs.
  SetupCheck* setupCheck() const;
  void finishSetupCheck();
  QCoro::Task<UndoResult> undoWindowsChange(WindowsChange change);
  void sendHealthReport(const HealthOutcome& outcome, const QString& context = QStringLiteral("audio-health"));
  void sendWatchReport(const WatchReport& report);
  void sendSetupReport(const QString& name, const QString& message, const QStringList& lines);
  const ControllerReports& reports() const { return *reports_; }

  // --- Ends of the run.
  QCoro::Task<void> shutdown();
  void stopBackground();
  void onScreenLock(bool locked);
  QCoro::Task<void> healAutostart();
  void noteRollback();
  QCoro::Task<void> restartAndRejoinCall(std::optional<QString> game);

 signals:
  /// Synchronous: every change a view shows.
  void changed();
  /// Queued: every "error" frame of the open session.
  void serverErrors(const tovrin::app::ServerError& error);
  /// Queued: a channel the shell should show.
  void openRequests(qint64 channelId);
  /// Queued: a refused admin action, worded with its target.
  void adminProblems(const tovrin::app::UserLine& line);
  /// Queued: settings.json could not be written; the settings in memory stay changed.
  void settingsNotSaved(const tovrin::app::UserLine& line);

 private:
  QCoro::Task<void> _start();
  void _open(const Session& session);
  int _closeLink();
  void _onLink(TovrinConnection* link);
  void _notifyQueued(std::function<void()> emitter);
  std::optional<QString> _livekitUrl() const;
  std::optional<std::int64_t> _myVoiceChannel() const;
  const TovrinApi& _apiOrOffline() const;
  std::shared_ptr<const TovrinApi> _apiShared() const;
  void _makePresence();
  void _serverError(const ServerError& error);
  void _makeNotices();
  const SignedInSession* _signedIn() const;

  ControllerDeps deps_;
  Logger log_{"app"};
  SessionGeneration generation_;

  AppRoute route_ = AppRoute::starting;
  std::optional<StreamProbe> probe_;
  mutable std::shared_ptr<const AppLocalizations> texts_;

  std::unique_ptr<WorldModel> worldModel_;
  std::unique_ptr<UnreadModel> unread_;
  std::unique_ptr<TypingModel> typing_;
  std::unique_ptr<TypingSender> typingSender_;
  std::unique_ptr<TypingTimer> typingTimer_;
  std::unique_ptr<QuietTidy> quiet_;
  std::unique_ptr<MessagePing> messagePing_;
  std::unique_ptr<HistoryLoads> loads_;
  std::unique_ptr<DesktopNotices> desktopNotices_;
  std::unique_ptr<WebPush> webPush_;
  std::unique_ptr<PushManager> push_;
  std::unique_ptr<PasswordResetFlow> resetFlow_;
  std::unique_ptr<LoginFlow> loginFlow_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<ChannelMutes> mutes_;
  std::unique_ptr<Presence> presence_;
  std::unique_ptr<SessionDrop> drop_;
  std::unique_ptr<QuitSequence> quit_;
  std::unique_ptr<ScreenLockMute> lock_;
  std::unique_ptr<ControllerAutostart> autostart_;
  std::unique_ptr<ControllerSetup> setup_;
  std::unique_ptr<ControllerReports> reports_;
  std::unique_ptr<ControllerPreferences> prefs_;
  std::unique_ptr<ControllerActions> actions_;
  std::unique_ptr<StatusIdleSource> statusIdle_;
  std::unique_ptr<FeedbackBook> feedback_;
  std::unique_ptr<DetailedLogs> detailedLogs_;
  std::unique_ptr<InviteBook> invites_;
  std::unique_ptr<ProfileEditor> profileEditor_;

  std::function<bool()> windowHidden_;
  ActivitySource* activitySource_ = nullptr;
  IdleSource* idleSource_ = nullptr;
  AppInputIdle* appInput_ = nullptr;
  Autostart* autostartIo_ = nullptr;
  std::function<QCoro::Task<void>()> restart_;
  UpdateController* update_ = nullptr;
  std::function<void()> flash_;
  std::function<void()> showWindow_;
  std::function<void()> probeRetry_;
  Notifier* notifier_ = nullptr;
  std::shared_ptr<VoiceNotes> voiceNotes_;
  TestToneOpener testTone_;
  bool testToneMic_ = false;
  VoicePlayer* voicePlayer_ = nullptr;
  // The open session's link, REST client, outbox, frame steps, voice and stream sessions and
  // subscriptions. Last: they go first, while everything they reach is still there.
  std::unique_ptr<ControllerSession> sessionSteps_;
};

}  // namespace tovrin::app
