/*
 * Runs a password reset that has to be approved: asks for it, polls the server for the decision
 * and then sets the new password. ask() stores the client and request id and starts the poll
 * timer, _poll() moves the stage on, and complete() works only in the approved stage and gives
 * back the login answer. generation_ rises with each accepted ask and each cancel, and an answer
 * to an older number is dropped. _end() leaves a final stage on show, while _clear() returns to
 * idle.
 */
#include "app/controller/password_reset_flow.h"

#include <QPointer>

#include "app/copy/error_context.h"
#include "app/copy/error_lines.h"
#include "app/copy/failure.h"
#include "app/net/api_exception.h"
#include "app/net/failure_of.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"
#include "app/net/tovrin_api.h"

namespace tovrin::app {

namespace {

// Free coroutines holding the client by value: the calls outlive whoever asked for them.
QCoro::Task<PasswordResetAsked> askOn(std::shared_ptr<const TovrinApi> api, QString username) {
  co_return co_await api->askPasswordReset(username);
}
QCoro::Task<PasswordResetState> stateOn(std::shared_ptr<const TovrinApi> api, QString id) {
  co_return co_await api->passwordResetState(id);
}
QCoro::Task<AuthResponse> completeOn(std::shared_ptr<const TovrinApi> api, QString id, QString password) {
  co_return co_await api->completePasswordReset(id, password);
}

// The server's refusal, when the failure is one.
std::optional<Failure> apiFailure(const std::exception_ptr& failure) {
  Failure f = failureOf(failure);
  if (f.kind != FailureKind::api)
    return std::nullopt;
  return f;
}

UserLine resetLine(const std::exception_ptr& failure) {
  return errorLine(failureOf(failure), ErrorContext::passwordReset);
}

}  // namespace

QString resetStageName(ResetStage stage) {
  switch (stage) {
    case ResetStage::idle:
      return QStringLiteral("ResetStage.idle");
    case ResetStage::waiting:
      return QStringLiteral("ResetStage.waiting");
    case ResetStage::approved:
      return QStringLiteral("ResetStage.approved");
    case ResetStage::denied:
      return QStringLiteral("ResetStage.denied");
    case ResetStage::gone:
      return QStringLiteral("ResetStage.gone");
    case ResetStage::unsupported:
      return QStringLiteral("ResetStage.unsupported");
  }
  return QStringLiteral("ResetStage.idle");
}

ResetCalls resetCallsOn(std::shared_ptr<const TovrinApi> api) {
  return ResetCalls{
      [api](QString username) { return askOn(api, std::move(username)); },
      [api](QString id) { return stateOn(api, std::move(id)); },
      [api](QString id, QString password) { return completeOn(api, std::move(id), std::move(password)); },
  };
}

// A refusal with code not_found and status 404 reads "not_found (404)"; a failure of another kind
// gives only "unexpected", so its details stay out of this text.
QString resetOutcome(const std::exception_ptr& failure) {
  if (const auto api = apiFailure(failure))
    return api->code + QStringLiteral(" (") + QString::number(api->status) + QStringLiteral(")");
  return QStringLiteral("unexpected");
}

PasswordResetFlow::PasswordResetFlow(base::Timers& timers, QObject* parent) : QObject(parent), pollTimer_(timers) {}

QString PasswordResetFlow::toString() const {
  // Cuts the 11 characters of "ResetStage.", so the waiting stage reads
  // "PasswordResetFlow(waiting)". A change to that prefix has to change the number too.
  return QStringLiteral("PasswordResetFlow(") + resetStageName(stage_).mid(11) + QStringLiteral(")");
}

QCoro::Task<void> PasswordResetFlow::ask(ResetCalls client, QString username) {
  if (busy_)
    co_return;
  pollTimer_.cancel();
  // The answer is checked against this number: if this ask gets 1, a cancel makes it 2 and a
  // second ask 3, then the first answer finds 3 and is dropped.
  const std::uint64_t g = ++generation_;
  requestId_.reset();
  code_.reset();
  decidedBy_.reset();
  error_.reset();
  busy_ = true;
  emit changed();

  QPointer<PasswordResetFlow> guard(this);
  // caughtCall hands a failure back as a value, so success and failure both pass the same stale
  // check.
  auto asking = caughtCall(client.ask, username);
  const base::Caught<PasswordResetAsked> answered = co_await std::move(asking);
  const std::exception_ptr failure = answered.error();
  const std::optional<PasswordResetAsked> asked = answered.ok() ? std::optional(answered.value()) : std::nullopt;
  // busy_ stays untouched here: cancel has already cleared it, and by now it may belong to a newer
  // ask.
  if (!guard || generation_ != g)
    co_return;

  if (asked) {
    client_ = std::move(client);
    requestId_ = asked->id;
    code_ = asked->code;
    stage_ = ResetStage::waiting;
    log_.info(QStringLiteral("asked"));
    // The tick passes the number of this ask, so a poll answer that arrives after a cancel is
    // recognised as stale.
    pollTimer_.start_repeating(kPollMs, [this, g] { spawnNamed(_poll(g), log_, QStringLiteral("poll failed")); });
  } else {
    log_.warning(QStringLiteral("ask failed: ") + resetOutcome(failure));
    const auto api = apiFailure(failure);
    // This code is shown as a stage of its own, unsupported, and sets no error line; other
    // failures return to idle with one.
    if (api && api->code == QLatin1String("http_404")) {
      stage_ = ResetStage::unsupported;
    } else {
      stage_ = ResetStage::idle;
      error_ = resetLine(failure);
    }
  }
  busy_ = false;
  emit changed();
}

QCoro::Task<void> PasswordResetFlow::_poll(std::uint64_t g) {
  // A tick is skipped while the last poll still waits, so polls do not overlap, and while
  // complete() is at work.
  if (polling_ || busy_ || !client_ || !requestId_)
    co_return;
  polling_ = true;
  QPointer<PasswordResetFlow> guard(this);
  // The call is made from copies: a cancel while it runs clears the flow's own.
  const ResetCalls client = *client_;
  const QString id = *requestId_;
  auto asking = caughtCall(client.state, id);
  const base::Caught<PasswordResetState> answered = co_await std::move(asking);
  const std::exception_ptr failure = answered.error();
  const std::optional<PasswordResetState> answer = answered.ok() ? std::optional(answered.value()) : std::nullopt;
  if (!guard)
    co_return;
  // polling_ is cleared even for a stale answer: neither ask nor cancel resets it, and left set it
  // would stop all later polls.
  if (generation_ != g) {
    polling_ = false;
    co_return;
  }
  polling_ = false;
  if (answer) {
    switch (answer->state) {
      case PasswordResetStatus::pending:
        break;
      case PasswordResetStatus::approved:
        // The timer keeps running after the approval, so this check prevents repeated
        // announcements while a later expiry is still noticed.
        if (stage_ != ResetStage::approved) {
          stage_ = ResetStage::approved;
          decidedBy_ = answer->decidedBy;
          log_.info(QStringLiteral("state=approved"));
          emit changed();
        }
        break;
      case PasswordResetStatus::denied:
        decidedBy_ = answer->decidedBy;
        _end(ResetStage::denied, QStringLiteral("denied"));
        break;
      default:
        _end(ResetStage::gone, QStringLiteral("expired"));
        break;
    }
    co_return;
  }
  const auto api = apiFailure(failure);
  // A 404 ends the request; other failures leave the stage alone and the next tick tries again.
  if (api && api->status == 404)
    _end(ResetStage::gone, QStringLiteral("expired"));
  else
    log_.fine(QStringLiteral("poll failed: ") + resetOutcome(failure));
}

QCoro::Task<std::optional<AuthResponse>> PasswordResetFlow::complete(QString password) {
  if (busy_ || !client_ || !requestId_ || stage_ != ResetStage::approved)
    co_return std::nullopt;
  const std::uint64_t g = generation_;
  busy_ = true;
  error_.reset();
  emit changed();

  QPointer<PasswordResetFlow> guard(this);
  // Copies, because a cancel during the wait resets the members.
  const ResetCalls client = *client_;
  const QString id = *requestId_;
  auto completing = caughtCall(client.complete, id, password);
  const base::Caught<AuthResponse> completed = co_await std::move(completing);
  const std::exception_ptr failure = completed.error();
  const std::optional<AuthResponse> auth = completed.ok() ? std::optional(completed.value()) : std::nullopt;
  if (!guard || generation_ != g)
    co_return std::nullopt;

  if (auth) {
    log_.info(QStringLiteral("completed"));
    _clear();
    busy_ = false;
    emit changed();
    co_return auth;
  }
  log_.warning(QStringLiteral("set failed: ") + resetOutcome(failure));
  const auto api = apiFailure(failure);
  // Cleared before _end, which emits changed(), so listeners do not see the ended flow as busy.
  busy_ = false;
  // With these two codes the request is over. After other failures the stage stays approved, so a
  // password can be sent again.
  if (api && (api->code == QLatin1String("not_found") || api->code == QLatin1String("not_approved"))) {
    _end(ResetStage::gone, QStringLiteral("expired"));
  } else {
    error_ = resetLine(failure);
    emit changed();
  }
  co_return std::nullopt;
}

void PasswordResetFlow::cancel() {
  // Read before the state is cleared; it only decides whether the cancel is logged, and changed()
  // is emitted either way.
  const bool going = stage_ != ResetStage::idle || busy_ || pollTimer_.running();
  // Makes answers still on their way stale, so they cannot bring the old stage back.
  ++generation_;
  _clear();
  error_.reset();
  busy_ = false;
  if (going)
    log_.info(QStringLiteral("cancelled"));
  emit changed();
}

void PasswordResetFlow::clearError() {
  if (!error_)
    return;
  error_.reset();
  emit changed();
}

// decidedBy_ is kept, unlike in _clear(), so a denied stage can still tell who decided.
void PasswordResetFlow::_end(ResetStage stage, const QString& word) {
  pollTimer_.cancel();
  requestId_.reset();
  client_.reset();
  code_.reset();
  stage_ = stage;
  log_.info(QStringLiteral("state=") + word);
  emit changed();
}

// Emits nothing itself: cancel() and complete() first reset busy_ and then emit, so listeners see
// one finished state.
void PasswordResetFlow::_clear() {
  pollTimer_.cancel();
  requestId_.reset();
  client_.reset();
  code_.reset();
  decidedBy_.reset();
  stage_ = ResetStage::idle;
}

}  // namespace tovrin::app
