#pragma once

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/copy/user_line.h"
#include "app/diag/logger.h"
#include "app/proto/rest_bodies.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

class TovrinApi;

enum class ResetStage { idle, waiting, approved, denied, gone, unsupported };
/// "ResetStage." and the value's name.
QString resetStageName(ResetStage stage);

/// The three REST calls of a reset, all bound to the one server it was asked on, without a session.
struct ResetCalls {
  std::function<QCoro::Task<PasswordResetAsked>(QString username)> ask;
  std::function<QCoro::Task<PasswordResetState>(QString id)> state;
  std::function<QCoro::Task<AuthResponse>(QString id, QString password)> complete;
};

/// The calls on `api`, which each call keeps alive until it is answered.
ResetCalls resetCallsOn(std::shared_ptr<const TovrinApi> api);

/// "code (status)" of an ApiException, "unexpected" for anything else.
QString resetOutcome(const std::exception_ptr& failure);

/// The asking side of a password reset: ask, poll every 3 s until an admin decides, then set the
/// new password. Event-loop thread only. Every ask and cancel raises the generation, and an answer
/// that comes back after it moved on is dropped, so a cancelled flow never comes back to life.
class PasswordResetFlow : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t kPollMs = 3'000;

  explicit PasswordResetFlow(base::Timers& timers, QObject* parent = nullptr);

  QCoro::Task<void> ask(ResetCalls client, QString username);
  /// The login for the new password; none when not approved, refused or overtaken.
  QCoro::Task<std::optional<AuthResponse>> complete(QString password);
  void cancel();
  /// Forgets the error line; notifies only when there was one.
  void clearError();

  ResetStage stage() const { return stage_; }
  const std::optional<QString>& code() const { return code_; }
  const std::optional<QString>& decidedBy() const { return decidedBy_; }
  const std::optional<UserLine>& error() const { return error_; }
  bool busy() const { return busy_; }
  bool polling() const { return polling_; }
  bool pollTimerRunning() const { return pollTimer_.running(); }
  std::uint64_t generation() const { return generation_; }
  QString toString() const;

  /// One state request, as the poll timer makes it.
  QCoro::Task<void> _poll(std::uint64_t generation);

 signals:
  void changed();

 private:
  void _end(ResetStage stage, const QString& word);
  void _clear();

  Logger log_{"auth.reset"};
  ResetStage stage_ = ResetStage::idle;
  std::optional<QString> code_;
  std::optional<QString> decidedBy_;
  std::optional<UserLine> error_;
  bool busy_ = false;
  std::optional<QString> requestId_;
  std::optional<ResetCalls> client_;
  base::Timer pollTimer_;
  bool polling_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace tovrin::app
