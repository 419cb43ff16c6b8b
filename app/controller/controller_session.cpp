/*
 * Builds the parts of one signed-in session and takes them down again. open() creates the REST
 * client, link, voice, streams, outbox and frame steps inside signedIn_, then connects the link's
 * signals to them. Most callbacks handed to those parts look signedIn_ up when called, so they
 * find a closed session instead of a stale pointer. Log-out uses the separate close methods and
 * clearSession(), while quitParts() hands the closing steps to the caller to run. Models that
 * outlast a session are emptied by resetSessionState().
 */
#include "app/controller/controller_session.h"

#include <QPointer>

#include "app/controller/channel_mutes.h"
#include "app/controller/controller_frames.h"
#include "app/controller/desktop_notices.h"
#include "app/controller/login_form.h"
#include "app/controller/presence.h"
#include "app/controller/push_manager.h"
#include "app/controller/screen_lock_mute.h"
#include "app/controller/signed_in_session.h"
#include "app/diag/detailed_logs.h"
#include "app/diag/secret_scrubber.h"
#include "app/net/task_spawn.h"
#include "app/net/tovrin_api.h"
#include "app/net/tovrin_connection.h"
#include "app/outbox/send_outbox.h"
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

const ApiException kLoggedOut(0, QStringLiteral("network"), QStringLiteral("Logged out."));

Failure loggedOutFailure() {
  return Failure::api(0, QStringLiteral("network"), QStringLiteral("Logged out."));
}

// Bound to one session's REST client, so a log-out can still send that session's backlog.
QCoro::Task<LogUploadOutcome> uploadLogs(std::shared_ptr<const TovrinApi> api, NewLogUpload upload) {
  if (!api)
    co_return LogUploadOutcome{std::nullopt, loggedOutFailure()};
  // An exception from the request is turned into a Failure value, so the caller gets an outcome
  // whether or not the upload worked.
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

/// The call's microphone as the screen lock sees it.
class VoiceMicrophone final : public LockMicrophone {
 public:
  explicit VoiceMicrophone(SessionVoice& voice) : voice_(voice) {}
  bool inCall() const override { return voice_.inCall(); }
  bool muted() const override { return voice_.muted(); }
  bool deafened() const override { return voice_.deafened(); }
  void setMuted(bool muted) override { voice_.setMuted(muted); }

 private:
  // Not owned: the adapter must not be used after the voice session is gone.
  SessionVoice& voice_;
};

}  // namespace

ControllerSession::ControllerSession(Deps deps) : deps_(std::move(deps)) {}

// The connections hang on a context object from outside, so they would not end with this one;
// their handlers capture this object and raw pointers to session parts.
ControllerSession::~ControllerSession() {
  unsubscribe();
}

// Makes a new adapter on each call during a session with voice, which destroys the previous one. A
// caller must therefore not keep the pointer past the next call or past the end of the voice
// session.
LockMicrophone* ControllerSession::microphone() {
  if (!signedIn_ || !signedIn_->voice)
    return nullptr;
  microphone_ = std::make_unique<VoiceMicrophone>(*signedIn_->voice);
  return microphone_.get();
}

void ControllerSession::open(const Session& session) {
  // A new session's own parts; what a session before it left was taken down already.
  signedIn_ = std::make_unique<SignedInSession>();
  SignedInSession& in = *signedIn_;
  in.session = std::make_shared<const Session>(session);
  // The scrubber learns the token before the client and the link are made with it; clearSession()
  // releases it again.
  if (SecretScrubber* secrets = deps_.scrubber)
    secrets->hold(session.token);
  in.api = std::make_shared<const TovrinApi>(session.server, deps_.http, session.token, deps_.timers);
  deps_.opened(session);
  in.link = std::make_unique<TovrinConnection>(session.server, session.token, deps_.timers, deps_.dialler);
  if (DetailedLogs* logs = deps_.detailedLogs()) {
    // The callbacks share ownership of this client instead of looking signedIn_ up, so they still
    // work once the session is cleared.
    const std::shared_ptr<const TovrinApi> api = in.api;
    logs->setUpload([api](NewLogUpload upload) { return uploadLogs(api, std::move(upload)); });
    logs->setDiagnostics([api] { return readDiagnostics(api); });
    spawnNamed(logs->poll(), Logger("app"), QStringLiteral("diagnostics not polled"));
  }

  const Deps& d = deps_;
  if (d.voiceSessions) {
    VoiceSessionDeps v;
    v.channelName = [this](std::int64_t id) {
      for (const Channel& ch : deps_.frames.world.world()->channels) {
        if (ch.id == id)
          return ch.name;
      }
      // Stands in for the name when the world holds no channel with this id.
      return QStringLiteral("voice");
    };
    v.livekitUrl = d.livekitUrl;
    v.myVoiceChannel = d.myVoiceChannel;
    v.userName = [this](std::int64_t id) { return deps_.frames.world.world()->nameOf(id); };
    v.updateSettings = d.frames.updateSettings;
    v.send = d.send;
    v.settings = d.frames.settings;
    in.voice = d.voiceSessions(std::move(v));
    // The factory may return null even though it is set, so the session can exist without voice.
    if (in.voice) {
      in.voice->setHealthReportSender(d.sendHealthReport);
      in.voice->setRestartAndRejoin(d.restartAndRejoin);
    }
  }
  if (d.streamSessions) {
    StreamSessionDeps s;
    // A borrowed pointer, null without voice. It is the reason voice is built before streams.
    s.voice = in.voice.get();
    s.texts = d.texts;
    s.livekitUrl = d.livekitUrl;
    s.voiceJoined = d.voiceJoined;
    s.probe = d.probe;
    // Looked up at call time: without a session or link the answer is false.
    s.serverRestarted = [this] { return signedIn_ && signedIn_->link && signedIn_->link->restartedAtReady(); };
    s.updateSettings = d.frames.updateSettings;
    s.send = d.send;
    s.settings = d.frames.settings;
    s.sendWatchReport = d.sendWatchReport;
    s.world = [this] { return deps_.frames.world.world(); };
    in.streams = d.streamSessions(std::move(s));
    // Voice was built first, so the control that streams provide can be handed back to it only
    // now, when both exist.
    if (in.streams && in.voice)
      in.voice->setTakeBackControl(in.streams->takeBackControl());
  }

  OutboxDeps o;
  o.fetchHistory = [this](qint64 channel, std::optional<qint64> before,
                          std::optional<int> limit) -> QCoro::Task<HistoryResponse> {
    if (!signedIn_ || !signedIn_->api)
      throw std::logic_error("logged out");
    // The local copy keeps the client alive until the request ends, even if a log-out clears
    // signedIn_ in the meantime.
    const std::shared_ptr<const TovrinApi> api = signedIn_->api;
    const std::optional<std::int64_t> pageLimit = limit ? std::optional<std::int64_t>(*limit) : std::nullopt;
    co_return co_await api->history(channel, before, pageLimit);
  };
  o.linkState = [this] {
    // A missing link reads as closed, so the outbox needs no separate case for a session being
    // taken down.
    const TovrinConnection* link = signedIn_ ? signedIn_->link.get() : nullptr;
    return link ? linkStateName(link->state()) : linkStateName(LinkState::closed);
  };
  o.reconnectNow = [this](const QString& reason) {
    if (signedIn_ && signedIn_->link)
      signedIn_->link->reconnectNow(reason);
  };
  o.sessionRejected = d.sessionRejected;
  o.upload = [this](const QByteArray& bytes, const QString& type, const QString& name) -> QCoro::Task<Attachment> {
    // Logged out surfaces as an ApiException with status 0 and the code "network", the same values
    // loggedOutFailure() carries.
    if (!signedIn_ || !signedIn_->api)
      throw kLoggedOut;
    const std::shared_ptr<const TovrinApi> api = signedIn_->api;
    co_return co_await api->upload(bytes, type, name);
  };
  // Gives false when there is no link, just as when the link itself refuses the frame.
  o.send = [this](const ClientMsg& f) { return signedIn_ && signedIn_->link && signedIn_->link->send(f); };
  in.outbox = std::make_unique<SendOutbox>(std::move(o), d.clock, d.timers);

  d.frames.mutes.sessionOpened();

  // The frame steps borrow the outbox, voice and streams and do not own them. rejoinTried_ goes in
  // by reference to this object's member, so a second login sees that the first one already tried.
  in.frames = std::make_unique<ControllerFrames>(
      d.frames, ControllerFrames::Parts{in.outbox.get(), in.voice.get(), in.streams.get(), rejoinTried_});
  TovrinConnection* link = in.link.get();
  ControllerFrames* frames = in.frames.get();
  SessionVoice* voice = in.voice.get();
  // The handlers capture raw pointers to keep dispatch direct. They rely on unsubscribe() cutting
  // the connections before the frame steps are destroyed, which is why each connection is stored.
  in.subscriptions.append(QObject::connect(link, &TovrinConnection::message, &d.context,
                                           [frames](const ServerFrame& frame) { frames->handle(*frame); }));
  in.subscriptions.append(QObject::connect(link, &TovrinConnection::readyAgain, &d.context, [voice] {
    if (voice)
      voice->onReadyAgain();
  }));
  in.subscriptions.append(
      QObject::connect(link, &TovrinConnection::changed, &d.context, [this, link] { deps_.linkChanged(link); }));
}

// Safe to repeat: the list is emptied after disconnecting, so closeLink() followed by the
// destructor disconnects nothing twice.
void ControllerSession::unsubscribe() {
  if (!signedIn_)
    return;
  for (const auto& connection : signedIn_->subscriptions)
    QObject::disconnect(connection);
  signedIn_->subscriptions.clear();
}

// Streams and voice leave signedIn_ during this call, not when their steps run, so
// closeStreamSession() and closeVoiceSession() find nothing afterwards. The outbox and link stay
// in place until their steps are called.
QuitParts ControllerSession::quitParts() {
  QuitParts parts;
  if (DetailedLogs* logs = deps_.detailedLogs()) {
    // The step may run later than the logs object lives; the QPointer then reads null and an empty
    // task is returned instead.
    QPointer<DetailedLogs> held(logs);
    parts.detailedLogsExit = [held]() -> QCoro::Task<void> {
      if (held)
        return held->atExit();
      return []() -> QCoro::Task<void> { co_return; }();
    };
  }
  if (signedIn_ && signedIn_->streams) {
    // Ownership becomes shared because a std::function must be copyable and a unique_ptr capture
    // is not.
    std::shared_ptr<SessionStreams> streams(std::move(signedIn_->streams));
    parts.closeStreams = [streams] { return closeHeld(streams); };
  }
  if (signedIn_ && signedIn_->voice) {
    std::shared_ptr<SessionVoice> voice(std::move(signedIn_->voice));
    parts.closeVoice = [voice] { return closeHeld(voice); };
  }
  parts.endOutbox = [this] { endOutboxWith(QStringLiteral("exit")); };
  parts.closeLink = [this]() -> QCoro::Task<void> {
    // Closing the link is synchronous; the coroutine only gives it the task type this step has to
    // return.
    closeLink();
    co_return;
  };
  return parts;
}

std::optional<Session> ControllerSession::session() {
  return signedIn_ && signedIn_->session ? std::optional<Session>(*signedIn_->session) : std::nullopt;
}

QCoro::Task<void> ControllerSession::pushLoggedOut() {
  return deps_.frames.push.loggedOut();
}

void ControllerSession::detailedLogsLoggedOut() {
  if (DetailedLogs* logs = deps_.detailedLogs())
    spawnNamed(logs->loggedOut(), Logger("app"), QStringLiteral("detailed logs not ended at log-out"));
}

void ControllerSession::presenceLinkLost() {
  deps_.frames.presence().onLinkLost();
}

void ControllerSession::closeStreamSession() {
  if (!signedIn_ || !signedIn_->streams)
    return;
  // The pointer is moved out first, so the session shows no streams at once while the close goes
  // on in the background.
  std::shared_ptr<SessionStreams> streams(std::move(signedIn_->streams));
  spawnNamed(closeHeld(streams), Logger("app"), QStringLiteral("streams close failed"));
}

void ControllerSession::closeVoiceSession() {
  if (!signedIn_ || !signedIn_->voice)
    return;
  // The adapter refers to the voice session, so it goes before that session is moved out and
  // closed.
  microphone_.reset();
  std::shared_ptr<SessionVoice> voice(std::move(signedIn_->voice));
  spawnNamed(closeHeld(voice), Logger("app"), QStringLiteral("voice close failed"));
}

int ControllerSession::endOutbox() {
  return endOutboxWith(QStringLiteral("logout"));
}

// Returns the number end() reports as unsent. The first call releases the outbox, so a second one,
// such as the exit step after a log-out, returns 0.
int ControllerSession::endOutboxWith(const QString& reason) {
  if (!signedIn_ || !signedIn_->outbox)
    return 0;
  const int unsent = signedIn_->outbox->end(reason);
  // The outbox may be the caller (a rejected session it noticed): let it unwind first.
  signedIn_->outbox.release()->deleteLater();
  return unsent;
}

void ControllerSession::closeLink() {
  // Disconnecting comes first, so nothing that close() signals can reach the frame steps destroyed
  // on the next lines. Both happen even when there is no link.
  unsubscribe();
  if (signedIn_)
    signedIn_->frames.reset();
  if (!signedIn_ || !signedIn_->link)
    return;
  // Released before close(), so callbacks that run during it already find no link and report the
  // state as closed.
  TovrinConnection* link = signedIn_->link.release();
  link->close();
  // This may run inside the link's own change notification.
  link->deleteLater();
}

void ControllerSession::forgetPendingMutes() {
  deps_.frames.mutes.sessionEnded();
}

void ControllerSession::clearSession() {
  // The token is read from the session, so it has to be released before the reset below destroys
  // it.
  if (SecretScrubber* secrets = deps_.scrubber; secrets && signedIn_ && signedIn_->session)
    secrets->release(signedIn_->session->token);
  // Calls in flight carry their own copy of the request and never reach back into the client,
  // so the old client and its token go with the session; its other parts were taken down before.
  signedIn_.reset();
}

// These models belong to the run and are shared by successive sessions; without the reset the next
// login would start with the last account's channels, unread marks and typing entries.
void ControllerSession::resetSessionState() {
  deps_.loads.clear();
  deps_.frames.world.reset();
  deps_.frames.unread.reset();
  // The timer is cancelled before the model it serves is emptied.
  deps_.frames.typingTimer.cancel();
  deps_.frames.typing.reset();
  deps_.typingSender.reset();
  deps_.frames.notices().sessionEnded();
  deps_.clearBooks();
}

void ControllerSession::stopVoicePlayer() {
  if (VoicePlayer* player = deps_.voicePlayer())
    spawnNamed(player->stop(), log_, QStringLiteral("voice player not stopped"));
}

void ControllerSession::showLogin(std::optional<UserLine> notice, std::optional<UserLine> errorLine) {
  deps_.showLogin(std::move(notice), std::move(errorLine));
}

QCoro::Task<base::Result<SessionSaved>> ControllerSession::saveSession(Session session) {
  return deps_.sessions.save(std::move(session));
}

}  // namespace tovrin::app
