#pragma once

#include "app/boot/quit_sequence.h"
#include "app/boot/session_drop.h"

namespace tovrin::app {

class AppController;

/// Makes and takes down the services of one signed-in session for the controller: what the
/// session opening builds, what a drop clears and what the quit closes. Event-loop thread only.
class ControllerSession final : public DropSteps {
 public:
  explicit ControllerSession(AppController& controller) : c_(controller) {}

  /// Link, REST client, voice and stream sessions, outbox, mutes and the frame subscriptions.
  void open(const Session& session);
  /// Moves the session's services off the controller for the quit.
  QuitParts quitParts();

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

  AppController& c_;
};

}  // namespace tovrin::app
