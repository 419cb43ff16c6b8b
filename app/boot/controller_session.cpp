/*
 * Builds the parts of a signed-in session, wires them together and takes them apart again. Opening
 * creates the REST client and link, then voice, streams and outbox, then the frame handler over
 * them, and connects the link's signals last. Taking down is split into small steps for a session
 * drop and into a set of closers for the quit; both share the helpers that end the outbox and
 * close the link. The parts live in the controller's signedIn_, while the models it resets belong
 * to the controller and serve the next session too.
 */
#include "app/boot/controller_session.h"

#include "app/boot/app_controller.h"
#include "app/boot/channel_mutes.h"
#include "app/boot/controller_frames.h"
#include "app/boot/desktop_notices.h"
#include "app/boot/feedback_book.h"
#include "app/boot/invite_book.h"
#include "app/boot/login_form.h"
#include "app/boot/presence.h"
#include "app/boot/profile_editor.h"
#include "app/boot/push_manager.h"
#include "app/boot/screen_lock_mute.h"
#include "app/boot/signed_in_session.h"
#include "app/boot/spawn_task.h"
#include "app/chat/send_outbox.h"
#include "app/state/history_loads.h"
#include "app/state/typing_model.h"
#include "app/state/unread_model.h"
#include "app/state/voice_notice_rules.h"
#include "app/state/voice_player.h"
#include "app/state/world_model.h"

namespace tovrin::app {

namespace {

// The coroutine frame keeps the session alive until its close is done.
template <typename T>
QCoro::Task<void> closeHeld(std::shared_ptr<T> session) {
  co_await session->close();
}

// The thrown form of what loggedOutFailure returns as a value: same status, code and text.
const ApiException kLoggedOut(0, QStringLiteral("network"), QStringLiteral("Logged out."));

Failure loggedOutFailure() {
  return Failure::api(0, QStringLiteral("network"), QStringLiteral("Logged out."));
}

// Bound to one session's REST client, so a log-out can still send that session's backlog.
QCoro::Task<LogUploadOutcome> uploadLogs(std::shared_ptr<const TovrinApi> api, NewLogUpload upload) {
  if (!api)
    co_return LogUploadOutcome{std::nullopt, loggedOutFailure()};
  // Request errors become the outcome's failure part, so the caller gets a result to inspect
  // instead of an exception.
  std::exception_ptr failed;
  try {
    auto posting = api->postLogs(upload);
    const LogUploadCreated created = co_await std::move(posting);
    co_return LogUploadOutcome{created.id, std::nullopt};
  } catch (...) {
    failed = std::current_exception();
  }
  co_return LogUploadOutcome{std::nullopt, failureOf(failed)};
}

QCoro::Task<std::variant<Diagnostics, Failure>> readDiagnostics(std::shared_ptr<const TovrinApi> api) {
  // Without a client the answer is the logged-out failure, and no request is made.
  if (!api)
    co_return loggedOutFailure();
  std::exception_ptr failed;
  try {
    auto reading = api->diagnostics();
    co_return co_await std::move(reading);
  } catch (...) {
    failed = std::current_exception();
  }
  co_return failureOf(failed);
}

}  // namespace

// The order matters: streams receive a pointer to voice, and the frame handler receives pointers
// to outbox, voice and streams, so those must exist first. The callbacks capture the controller
// and ask it for the current link or client when they run, which is why many of them check for
// null.
void ControllerSession::open(const Session& session) {
  AppController& c = c_;
  // A new session's own parts; what a session before it left was taken down already.
  c.signedIn_ = std::make_unique<SignedInSession>();
  SignedInSession& in = *c.signedIn_;
  in.session = std::make_shared<const Session>(session);
  // The scrubber learns the token before the client and link that use it are made; clearSession
  // releases it again.
  if (SecretScrubber* secrets = c.deps_.detailedLogs.scrubber)
    secrets->hold(session.token);
  // Shared ownership lets a running request or a log upload keep the client alive after the
  // session has let go of it.
  in.api = std::make_shared<const TovrinApi>(session.server, c.deps_.http, session.token, c.deps_.timers);
  c.serverText_ = session.server.toString();
  c.userNameText_ = session.username;
  in.link = std::make_unique<TovrinConnection>(session.server, session.token, c.deps_.timers, c.deps_.dialler);
  if (DetailedLogs* logs = c.detailedLogs()) {
    const std::shared_ptr<const TovrinApi> api = in.api;
    logs->setUpload([api](NewLogUpload upload) { return uploadLogs(api, std::move(upload)); });
    logs->setDiagnostics([api] { return readDiagnostics(api); });
    // Polling starts after both callbacks are set, so it can already use this session's client.
    spawnTask(logs->poll(), Logger("app"), QStringLiteral("diagnostics not polled"));
  }

  // The factory is optional and may also return null, so everything below has to cope with a
  // session without voice.
  if (c.deps_.voiceSessions) {
    VoiceSessionDeps v;
    v.channelName = [&c](std::int64_t id) {
      // Looks the name up at each call, so a renamed channel shows its current name; an id that
      // isn't in the world falls back to a fixed word.
      for (const Channel& ch : c.world()->channels) {
        if (ch.id == id)
          return ch.name;
      }
      return QStringLiteral("voice");
    };
    v.livekitUrl = [&c] { return c._livekitUrl(); };
    v.myVoiceChannel = [&c] { return c._myVoiceChannel(); };
    v.userName = [&c](std::int64_t id) { return c.world()->nameOf(id); };
    v.updateSettings = [&c](SettingsPtr s) { c.updateSettings(std::move(s)); };
    v.send = [&c](const ClientMsg& f) { return c.send(f); };
    v.settings = [&c] { return c.settings(); };
    in.voice = c.deps_.voiceSessions(std::move(v));
    if (in.voice) {
      in.voice->setHealthReportSender([&c](const HealthOutcome& o) { c.sendHealthReport(o); });
      in.voice->setRestartAndRejoin(
          [&c](std::optional<QString> game) { return c.restartAndRejoinCall(std::move(game)); });
    }
  }
  if (c.deps_.streamSessions) {
    StreamSessionDeps s;
    // A borrowed pointer, null without a voice session.
    s.voice = in.voice.get();
    s.texts = [&c]() -> const AppLocalizations& { return c.texts(); };
    s.livekitUrl = [&c] { return c._livekitUrl(); };
    s.voiceJoined = [&c] {
      // The retry callback may be empty, in which case joining voice triggers nothing here.
      if (c.probeRetry_)
        c.probeRetry_();
    };
    s.probe = [&c] { return c.probe_; };
    s.serverRestarted = [&c] { return c.link() && c.link()->restartedAtReady(); };
    s.updateSettings = [&c](SettingsPtr settings) { c.updateSettings(std::move(settings)); };
    s.send = [&c](const ClientMsg& f) { return c.send(f); };
    s.settings = [&c] { return c.settings(); };
    s.sendWatchReport = [&c](const WatchReport& r) { c.sendWatchReport(r); };
    s.world = [&c] { return c.world(); };
    in.streams = c.deps_.streamSessions(std::move(s));
    // Closes the loop between the two: streams needed voice to be built, so voice gets the
    // streams' control afterwards, and only if both exist.
    if (in.streams && in.voice)
      in.voice->setTakeBackControl(in.streams->takeBackControl());
  }

  OutboxDeps o;
  o.fetchHistory = [&c](qint64 channel, std::optional<qint64> before,
                        std::optional<int> limit) -> QCoro::Task<HistoryResponse> {
    // Thrown inside a coroutine, so the outbox meets the exception when it awaits the task, not at
    // the call.
    if (!c.api())
      throw std::logic_error("logged out");
    // This copy lives in the coroutine frame and keeps the client alive if the session is cleared
    // during the request.
    const std::shared_ptr<const TovrinApi> api = c.signedIn_->api;
    const std::optional<std::int64_t> pageLimit = limit ? std::optional<std::int64_t>(*limit) : std::nullopt;
    co_return co_await api->history(channel, before, pageLimit);
  };
  // Without a link the state reads as closed, the same name a closed link would give.
  o.linkState = [&c] { return c.link() ? linkStateName(c.link()->state()) : linkStateName(LinkState::closed); };
  o.reconnectNow = [&c](const QString& reason) {
    if (c.link())
      c.link()->reconnectNow(reason);
  };
  o.sessionRejected = [&c](const std::optional<QString>& reason) { c.sessionRejected(reason); };
  o.upload = [&c](const QByteArray& bytes, const QString& type, const QString& name) -> QCoro::Task<Attachment> {
    if (!c.api())
      throw kLoggedOut;
    const std::shared_ptr<const TovrinApi> api = c.signedIn_->api;
    co_return co_await api->upload(bytes, type, name);
  };
  // Gives false when there is no link, so the outbox sees a missing link as a frame that wasn't
  // sent.
  o.send = [&c](const ClientMsg& f) { return c.link() && c.link()->send(f); };
  in.outbox = std::make_unique<SendOutbox>(std::move(o), c.deps_.clock, c.deps_.timers);

  c.mutes_->sessionOpened();

  in.frames = std::make_unique<ControllerFrames>(c, in.outbox.get(), in.voice.get(), in.streams.get());
  // The signal handlers below capture these raw pointers by value. They stay usable only while the
  // parts live, so unsubscribe has to run before the frame handler is destroyed.
  TovrinConnection* link = in.link.get();
  ControllerFrames* frames = in.frames.get();
  SessionVoice* voice = in.voice.get();
  // With the controller as context object, Qt also drops the connection when the controller is
  // destroyed.
  in.subscriptions.append(QObject::connect(link, &TovrinConnection::message, &c,
                                           [frames](const ServerFrame& frame) { frames->handle(*frame); }));
  in.subscriptions.append(QObject::connect(link, &TovrinConnection::readyAgain, &c, [voice] {
    if (voice)
      voice->onReadyAgain();
  }));
  in.subscriptions.append(QObject::connect(link, &TovrinConnection::changed, &c, [&c, link] { c._onLink(link); }));
}

void ControllerSession::unsubscribe() {
  if (!c_.signedIn_)
    return;
  // Disconnecting by stored handle silences the link even though the object itself lives on until
  // its deferred deletion.
  for (const auto& connection : c_.signedIn_->subscriptions)
    QObject::disconnect(connection);
  c_.signedIn_->subscriptions.clear();
}

// Voice and streams leave the controller right here, but nothing is closed yet; closing happens
// when the returned functions are called. The outbox and link stay in place until then, and their
// closers use this object, so it must still exist at that time. A service that isn't there leaves
// its closer unset.
QuitParts ControllerSession::quitParts() {
  QuitParts parts;
  if (DetailedLogs* logs = c_.detailedLogs()) {
    // The logs object may be gone by the time the exit step runs; the step then returns a task
    // that finishes at once.
    QPointer<DetailedLogs> held(logs);
    parts.detailedLogsExit = [held]() -> QCoro::Task<void> {
      if (held)
        return held->atExit();
      return []() -> QCoro::Task<void> { co_return; }();
    };
  }
  if (c_.signedIn_ && c_.signedIn_->streams) {
    std::shared_ptr<SessionStreams> streams(std::move(c_.signedIn_->streams));
    parts.closeStreams = [streams] { return closeHeld(streams); };
  }
  if (c_.signedIn_ && c_.signedIn_->voice) {
    std::shared_ptr<SessionVoice> voice(std::move(c_.signedIn_->voice));
    parts.closeVoice = [voice] { return closeHeld(voice); };
  }
  parts.endOutbox = [this] { endOutboxWith(QStringLiteral("exit")); };
  parts.closeLink = [this]() -> QCoro::Task<void> {
    closeLink();
    co_return;
  };
  return parts;
}

std::optional<Session> ControllerSession::session() {
  const std::shared_ptr<const Session> open = c_.session();
  // Hands out a copy, so the caller can go on using it after clearSession.
  return open ? std::optional<Session>(*open) : std::nullopt;
}

QCoro::Task<void> ControllerSession::pushLoggedOut() {
  return c_.push_->loggedOut();
}

void ControllerSession::detailedLogsLoggedOut() {
  if (DetailedLogs* logs = c_.detailedLogs())
    spawnTask(logs->loggedOut(), Logger("app"), QStringLiteral("detailed logs not ended at log-out"));
}

void ControllerSession::presenceLinkLost() {
  c_.presence_->onLinkLost();
}

void ControllerSession::closeStreamSession() {
  if (!c_.streamSession())
    return;
  // Ownership moves out before the close starts, so signedIn_ no longer holds the streams while
  // the close runs in the background. A failing close is logged.
  std::shared_ptr<SessionStreams> streams(std::move(c_.signedIn_->streams));
  spawnTask(closeHeld(streams), Logger("app"), QStringLiteral("streams close failed"));
}

void ControllerSession::closeVoiceSession() {
  if (!c_.voiceSession())
    return;
  c_.microphone_.reset();
  // Moved out like the streams, leaving signedIn_ without a voice session before the close begins.
  std::shared_ptr<SessionVoice> voice(std::move(c_.signedIn_->voice));
  spawnTask(closeHeld(voice), Logger("app"), QStringLiteral("voice close failed"));
}

int ControllerSession::endOutbox() {
  return endOutboxWith(QStringLiteral("logout"));
}

// Returns the number of unsent messages that the outbox reports, or 0 without one. Releasing the
// pointer empties the slot, so a second call finds no outbox and returns 0.
int ControllerSession::endOutboxWith(const QString& reason) {
  if (!c_.outbox())
    return 0;
  const int unsent = c_.signedIn_->outbox->end(reason);
  // The outbox may be the caller (a rejected session it noticed): let it unwind first.
  c_.signedIn_->outbox.release()->deleteLater();
  return unsent;
}

// Signals are cut first, so closing the link can't call _onLink or reach the frame handler, which
// is destroyed next. The handler goes even when there is no link.
void ControllerSession::closeLink() {
  unsubscribe();
  if (c_.signedIn_)
    c_.signedIn_->frames.reset();
  if (!c_.link())
    return;
  TovrinConnection* link = c_.signedIn_->link.release();
  link->close();
  // This may run inside the link's own change notification.
  link->deleteLater();
}

void ControllerSession::forgetPendingMutes() {
  c_.mutes_->sessionEnded();
}

void ControllerSession::clearSession() {
  // The token is read from the session, so it must be released from the scrubber before the
  // session is reset below.
  if (SecretScrubber* secrets = c_.deps_.detailedLogs.scrubber; secrets && c_.session())
    secrets->release(c_.session()->token);
  // Calls in flight carry their own copy of the request and never reach back into the client,
  // so the old client and its token go with the session; its other parts were taken down before.
  c_.signedIn_.reset();
}

// These models outlive the session, so what they hold of the old user must be emptied before
// another sign-in. The profile editor, invites and feedback may not exist and are checked.
void ControllerSession::resetSessionState() {
  c_.loads_->clear();
  c_.worldModel_->reset();
  c_.unread_->reset();
  c_.typingTimer_->cancel();
  c_.typing_->reset();
  c_.typingSender_->reset();
  c_.desktopNotices_->sessionEnded();
  if (c_.profileEditor_)
    c_.profileEditor_->reset();
  if (c_.invites_)
    c_.invites_->clear();
  if (c_.feedback_)
    c_.feedback_->clear();
}

void ControllerSession::stopVoicePlayer() {
  if (c_.voicePlayer_)
    spawnTask(c_.voicePlayer_->stop(), c_.log_, QStringLiteral("voice player not stopped"));
}

void ControllerSession::showLogin(std::optional<UserLine> notice, std::optional<UserLine> errorLine) {
  // Both lines are replaced on every call, so passing nullopt removes an older message. They and
  // the route are set before the signal, so listeners see the finished state.
  c_.loginMessage_ = std::move(errorLine);
  c_.loginNotice_ = std::move(notice);
  c_.route_ = AppRoute::login;
  emit c_.changed();
}

QCoro::Task<base::Result<SessionSaved>> ControllerSession::saveSession(Session session) {
  return c_.deps_.sessions.save(std::move(session));
}

}  // namespace tovrin::app
