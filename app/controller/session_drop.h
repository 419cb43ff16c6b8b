#pragma once

#include <QObject>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>

#include "app/copy/user_line.h"
#include "app/diag/logger.h"
#include "app/settings/session_store.h"
#include "base/result.h"

namespace tovrin::app {

/// Raised at every session drop. Work started for a session keeps a ticket and acts only while
/// the ticket is still current, so a late answer never lands in the next account.
class SessionGeneration {
 public:
  struct Ticket {
    const SessionGeneration* owner = nullptr;
    std::uint64_t at = 0;
    bool current() const { return owner && owner->value_ == at; }
  };
  Ticket ticket() const { return Ticket{this, value_}; }
  std::uint64_t value() const { return value_; }
  void raise() { ++value_; }

 private:
  std::uint64_t value_ = 0;
};

/// What the drop takes down and clears, implemented by the controller over its services.
class DropSteps {
 public:
  virtual ~DropSteps() = default;
  virtual std::optional<Session> session() = 0;
  virtual QCoro::Task<void> pushLoggedOut() = 0;
  /// Hands the detailed logs the session's log upload and starts their log-out without waiting.
  virtual void detailedLogsLoggedOut() = 0;
  /// Activity reporter, activity and status timers.
  virtual void presenceLinkLost() = 0;
  virtual void closeStreamSession() = 0;
  virtual void closeVoiceSession() = 0;
  /// Ends the outbox with the reason "logout"; gives how many unsent items it dropped.
  virtual int endOutbox() = 0;
  virtual void closeLink() = 0;
  /// Forgets the unconfirmed mute changes, in memory and in the settings.
  virtual void forgetPendingMutes() = 0;
  virtual void clearSession() = 0;
  /// Requests in flight, world, unread, notices, typing, voice notice rules and the books.
  virtual void resetSessionState() = 0;
  virtual void stopVoicePlayer() = 0;
  /// The login route with its notice (above the form) and error line (under it); listeners notified.
  virtual void showLogin(std::optional<UserLine> notice, std::optional<UserLine> errorLine) = 0;
  virtual QCoro::Task<base::Result<SessionSaved>> saveSession(Session session) = 0;
};

/// Ends the signed-in session: closes what hangs on it, forgets what belonged to the user, returns
/// to the login screen and keeps the server and user name with an empty token. Event-loop thread.
class SessionDrop : public QObject {
  Q_OBJECT
 public:
  SessionDrop(DropSteps& steps, SessionGeneration& generation, QObject* parent = nullptr);

  /// A rejected token or a server-ended session; nothing without a session.
  void sessionRejected(const std::optional<QString>& reason);
  QCoro::Task<void> _dropSession(std::optional<UserLine> notice = std::nullopt);
  /// Everything that hangs on the link, in the order it must go.
  int _closeLink();

 private:
  DropSteps& steps_;
  SessionGeneration& generation_;
  Logger log_{"app"};
};

}  // namespace tovrin::app
