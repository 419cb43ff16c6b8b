#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "app/controller/controller_frames.h"
#include "app/controller/quit_sequence.h"
#include "app/controller/session_drop.h"
#include "app/controller/session_services.h"
#include "app/net/ws_socket.h"
#include "app/settings/session_store.h"

class QNetworkAccessManager;

namespace tovrin::app {

class AppLocalizations;
class DetailedLogs;
class HistoryLoads;
class LockMicrophone;
class SecretScrubber;
class TovrinConnection;
class TypingSender;
class VoicePlayer;
struct SignedInSession;

/// Makes and takes down the services of one signed-in session and owns them while it lasts: what
/// the session opening builds, what a drop clears and what the quit closes. Event-loop thread only.
class ControllerSession final : public DropSteps {
 public:
  struct Deps {
    base::Clock& clock;
    base::Timers& timers;
    QNetworkAccessManager& http;
    SessionStore& sessions;
    /// Empty: the platform's WebSocket dialler.
    WsConnector dialler;
    /// None: the token is not held back from the detailed logs.
    SecretScrubber* scrubber = nullptr;
    /// Empty: no voice or stream session.
    VoiceSessionFactory voiceSessions;
    StreamSessionFactory streamSessions;
    /// Receives the link's signals; they end with it.
    QObject& context;
    /// What each session's frame steps reach: the run's models and services, which the drop also
    /// clears or tells.
    ControllerFrames::Deps frames;

    // The rest a drop clears.
    TypingSender& typingSender;
    HistoryLoads& loads;
    /// None when the run has no detailed-log store.
    std::function<DetailedLogs*()> detailedLogs;
    /// The books made on first use, cleared where they exist.
    std::function<void()> clearBooks;
    std::function<VoicePlayer*()> voicePlayer;

    // What the voice and stream sessions are given, with the settings of the frame steps'.
    std::function<bool(const ClientMsg&)> send;
    std::function<const AppLocalizations&()> texts;
    std::function<std::optional<QString>()> livekitUrl;
    std::function<std::optional<std::int64_t>()> myVoiceChannel;
    std::function<std::optional<StreamProbe>()> probe;
    /// Lets the stream probe run again after a voice join; empty: no probe.
    std::function<void()> voiceJoined;
    std::function<void(const HealthOutcome&)> sendHealthReport;
    std::function<void(const WatchReport&)> sendWatchReport;
    std::function<QCoro::Task<void>(std::optional<QString> game)> restartAndRejoin;

    std::function<void(const std::optional<QString>& reason)> sessionRejected;
    /// Every change of the session's link.
    std::function<void(TovrinConnection* link)> linkChanged;
    /// The opened session's server and name, for the login form.
    std::function<void(const Session&)> opened;
    /// The login route with its notice and error line; listeners notified.
    std::function<void(std::optional<UserLine> notice, std::optional<UserLine> errorLine)> showLogin;
  };

  explicit ControllerSession(Deps deps);
  ~ControllerSession() override;

  /// Link, REST client, voice and stream sessions, outbox, mutes and the frame subscriptions.
  void open(const Session& session);
  /// Moves the session's services off for the quit.
  QuitParts quitParts();
  /// The open session's parts; none while logged out.
  const SignedInSession* signedIn() const { return signedIn_.get(); }
  /// The call's microphone as the screen lock sees it; none without a voice session.
  LockMicrophone* microphone();

  std::optional<Session> session() override;
  QCoro::Task<void> pushLoggedOut() override;
  void detailedLogsLoggedOut() override;
  void presenceLinkLost() override;
  void closeStreamSession() override;
  void closeVoiceSession() override;
  int endOutbox() override;
  void closeLink() override;
  void forgetPendingMutes() override;
  void clearSession() override;
  void resetSessionState() override;
  void stopVoicePlayer() override;
  void showLogin(std::optional<UserLine> notice, std::optional<UserLine> errorLine) override;
  QCoro::Task<base::Result<SessionSaved>> saveSession(Session session) override;

 private:
  int endOutboxWith(const QString& reason);
  void unsubscribe();

  Deps deps_;
  Logger log_{"app"};
  // Only the run's first ready rejoins the call a restart left.
  bool rejoinTried_ = false;
  std::unique_ptr<LockMicrophone> microphone_;
  // Last: goes first, while everything its parts reach is still there.
  std::unique_ptr<SignedInSession> signedIn_;
};

}  // namespace tovrin::app
