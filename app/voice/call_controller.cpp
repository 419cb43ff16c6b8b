/*
 * Runs a voice call as a state machine fed by user actions, server frames, transport events and
 * timers. A join sends a frame, the token that answers it starts the room connection, and the
 * transport's connected event completes the call. A lost room leads to resuming, where timed
 * attempts repeat the same path until one succeeds or the tries run out. Each join and each end of
 * a call moves generation_ on, and work that waited compares it to learn whether its call still
 * exists. Audio state is left to media_ and camera actions to cameraOps_.
 */
#include "app/voice/call_controller.h"

#include <QPointer>

#include <exception>
#include <utility>

#include "app/diag/log_text.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"
#include "app/voice/voice_room_link.h"

namespace tovrin::app {

namespace {

// The room client's own words say why (refused, unreachable, timed out); they may quote the room
// server, so they are cut and escaped. Other failures are named by their type alone.
QString failureWithCause(const std::exception_ptr& failure) {
  QString line = exceptionTypeName(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const RoomClientError& e) {
    line += QStringLiteral(": ") + outsideText(QString::fromUtf8(e.what()));
  } catch (...) {
  }
  return line;
}

const Logger& log() {
  static const Logger logger("call");
  return logger;
}

// Waits before the first, second, third and fourth resume attempt.
constexpr std::int64_t kAttemptDelaysMs[] = {1000, 3000, 8000, 20000};
// Has to equal the number of delays above, since scheduleAttempt uses it to bound the index.
constexpr int kMaxAttempts = 4;
// How long a resume request may go without a token before it counts as a failed attempt.
constexpr std::int64_t kAnswerLimitMs = 10000;
constexpr std::int64_t kConnectLimitMs = 15000;
constexpr std::int64_t kSubscriptionCheckMs = 3000;
constexpr std::int64_t kRefusedRetryMs = 5000;
constexpr std::int64_t kReadyWindowMs = 70000;
constexpr std::int64_t kOwnSocketWaitMs = 2000;

// Server text goes into the log: control characters are escaped so it cannot forge lines.
QString escapeControls(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const auto u = c.unicode();
    if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029) {
      out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const char* callPhaseName(CallPhase phase) {
  switch (phase) {
    case CallPhase::idle:
      return "idle";
    case CallPhase::joining:
      return "joining";
    case CallPhase::connecting:
      return "connecting";
    case CallPhase::connected:
      return "connected";
    case CallPhase::resuming:
      return "resuming";
  }
  return "idle";
}

CallController::CallController(CallDeps deps, VoiceTransport& transport, base::Timers& timers,
                               std::unique_ptr<CallCameraOps> cameraOps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      transport_(transport),
      timers_(timers),
      cameraOps_(std::move(cameraOps)),
      attemptTimer_(timers),
      answerTimer_(timers),
      subscriptionCheck_(timers),
      refusedRetry_(timers),
      readyWindow_(timers),
      media_(
          CallMediaInputs{[this] { return phase_; }, [this] { return disposed_; }, [this] { return camera_.cameraOn; },
                          [this] { notify(); }, [this](Cue cue) { playCue(cue); },
                          [this](const ClientMsg& frame) { return sendFrame(frame); }},
          transport, timers) {
  // Stays in place until dispose cancels it, as the handler captures this.
  subscription_ = transport_.events().subscribe([this](const TransportEvent& event) { onEvent(event); });
}

CallController::~CallController() {
  dispose();
}

void CallController::notify() {
  if (!disposed_) {
    emit changed();
  }
}

// Only records and logs the change. Callers emit the signal themselves once the other fields fit
// the new phase, so listeners do not see a half-changed call.
void CallController::setPhase(CallPhase phase) {
  if (phase == phase_) {
    return;
  }
  log().info(QStringLiteral("call phase %1 -> %2").arg(callPhaseName(phase_), callPhaseName(phase)));
  phase_ = phase;
}

// Returns false when no sender was supplied.
bool CallController::sendFrame(const ClientMsg& frame) {
  return deps_.send ? deps_.send(frame) : false;
}

void CallController::playCue(Cue cue) {
  if (deps_.playCue) {
    deps_.playCue(cue);
  }
}

void CallController::cancelTimers() {
  attemptTimer_.cancel();
  answerTimer_.cancel();
  subscriptionCheck_.cancel();
  refusedRetry_.cancel();
  readyWindow_.cancel();
}

void CallController::resetCamera() {
  // The counter survives the reset. Starting again from zero could let a new camera start reach
  // the number of an old one that is still waiting.
  const auto generation = camera_.generation;
  camera_ = CallCameraState{};
  camera_.generation = generation;
  friendLinks_.clear();
  linkTrouble_ = LinkTrouble{};
  troubled_.clear();
}

void CallController::clearCallFlags() {
  reconnecting_ = false;
  attempts_ = 0;
  resumeAsked_ = false;
  resumeConnecting_ = false;
  rejoinPending_ = false;
  refusedEarly_ = false;
  media_.holdState(false);
  stateSentWithToken_ = false;
  disconnectedCuePlayed_ = false;
}

// Common end of every call. Callers move generation_ on beforehand and set their notice
// afterwards. The channel and the cue flag are lost here, so whoever still needs them has to copy
// them first.
void CallController::goIdle() {
  cancelTimers();
  media_.idle();
  resetCamera();
  setPhase(CallPhase::idle);
  channel_.reset();
  speakers_.clear();
  remotes_.reset();
  clearCallFlags();
  notify();
}

QCoro::Task<void> CallController::join(std::int64_t channelId) {
  if (disposed_) {
    co_return;
  }
  notice_.reset();
  if (!deps_.livekitUrl || !deps_.livekitUrl()) {
    notice_ = UserLine::fixed(TextKey::callOldBackendLine);
    notify();
    co_return;
  }
  // Joining the current channel again does nothing, except while resuming: then the user's request
  // replaces the running attempts with a fresh join.
  if (channel_ == channelId &&
      (phase_ == CallPhase::joining || phase_ == CallPhase::connecting || phase_ == CallPhase::connected)) {
    co_return;
  }
  const auto generation = ++generation_;
  cancelTimers();
  resetCamera();
  // Switching from a running call: the new channel is shown at once, but the join frame waits
  // until the old room has been disconnected.
  if (phase_ != CallPhase::idle) {
    setPhase(CallPhase::joining);
    channel_ = channelId;
    speakers_.clear();
    remotes_.reset();
    notify();
    // The controller can be deleted during the wait; the QPointer then turns null.
    QPointer<CallController> guard(this);
    try {
      auto task = transport_.disconnect();
      co_await std::move(task);
    } catch (...) {
      log().warning(QStringLiteral("disconnect before switching failed: ") +
                    exceptionTypeName(std::current_exception()));
    }
    // Another join or a leave during the wait has taken over, and this one must not send its
    // frame.
    if (!guard || generation != generation_) {
      co_return;
    }
  }
  channel_ = channelId;
  setPhase(CallPhase::joining);
  // Cleared a second time because events of the old room may have filled these during the
  // disconnect.
  speakers_.clear();
  remotes_.reset();
  clearCallFlags();
  media_.joining();
  // The flag is false for a new join and true for the requests that take up an existing call. The
  // answer arrives in onToken or onError.
  sendFrame(ClientVoiceJoin(channelId, false));
  notify();
}

// Tells the server and goes idle before waiting for the transport, so the call ends for the user
// even if the disconnect is slow or fails.
QCoro::Task<void> CallController::leave() {
  if (disposed_ || phase_ == CallPhase::idle) {
    co_return;
  }
  ++generation_;
  sendFrame(ClientVoiceLeave{});
  goIdle();
  playCue(Cue::left);
  co_await disconnectLogged(QStringLiteral("disconnect failed: "));
}

// Can be called more than once, and the destructor calls it too. Moving the generation on makes
// pending waits give up, and after this notify stays silent.
void CallController::dispose() {
  if (disposed_) {
    return;
  }
  ++generation_;
  cancelTimers();
  media_.dispose();
  transport_.events().cancel(subscription_);
  disposed_ = true;
}

void CallController::onServer(const ServerMsg& frame) {
  if (disposed_) {
    return;
  }
  if (const auto* token = frame.as<ServerVoiceToken>()) {
    onToken(*token);
  } else if (const auto* error = frame.as<ServerError>()) {
    onError(*error);
  } else if (const auto* removed = frame.as<ServerRemovedBy>()) {
    onRemovedBy(*removed);
  } else if (const auto* mutedBy = frame.as<ServerMutedBy>()) {
    onMutedBy(*mutedBy);
  } else if (const auto* state = frame.as<ServerVoiceState>()) {
    media_.onVoiceState(*state);
  } else if (const auto* roster = frame.as<ServerVoiceRoster>()) {
    media_.onRoster(*roster);
  } else if (const auto* ready = frame.as<ServerReady>()) {
    media_.onReady(*ready);
  }
}

void CallController::onToken(const ServerVoiceToken& token) {
  // A token for another channel answers an outdated request: after a switch from channel 5 to 7, a
  // late token for 5 is dropped.
  if (!channel_ || token.channelId != *channel_) {
    return;
  }
  readyWindow_.cancel();
  refusedRetry_.cancel();
  rejoinPending_ = false;
  refusedEarly_ = false;
  // Has to be read before the hold is released below. onConnected passes it to media_ to say
  // whether the state already went out with this token.
  stateSentWithToken_ = media_.stateHeld();
  if (media_.stateHeld()) {
    media_.holdState(false);
    media_.sendState();
  }
  // In the other phases the token merely confirms a rejoin: the flags above are cleared, held
  // state is sent, and the room stays as it is.
  if (phase_ == CallPhase::joining) {
    setPhase(CallPhase::connecting);
    notify();
    detachTask(connectRoom(token.token, false), log(), QStringLiteral("connect"));
  } else if (phase_ == CallPhase::resuming && resumeAsked_) {
    // Otherwise the answer limit could run out during the connect and count this attempt as
    // failed.
    answerTimer_.cancel();
    resumeAsked_ = false;
    resumeConnecting_ = true;
    detachTask(connectRoom(token.token, true), log(), QStringLiteral("connect"));
  }
}

// Connects to the room within the time limit. Success changes no phase here, as onConnected does
// that on the transport's event; this coroutine deals with failures and outdated calls.
QCoro::Task<void> CallController::connectRoom(QString token, bool resume) {
  const auto generation = generation_;
  const auto url = deps_.livekitUrl ? deps_.livekitUrl() : std::nullopt;
  if (!url) {
    giveUp(UserLine::fixed(TextKey::callOldBackendLine), false);
    co_return;
  }
  QPointer<CallController> guard(this);
  auto limited = caught(awaitWithin<void>(timers_, kConnectLimitMs, transport_.connect(*url, token)));
  const base::Caught<void> outcome = co_await std::move(limited);
  const auto failure = outcome.error();
  if (!guard) {
    co_return;
  }
  if (!failure) {
    // The call ended or was replaced while connecting, so the room that came up is closed again.
    if (generation != generation_) {
      co_await disconnectQuietly();
    }
    co_return;
  }
  log().warning(QStringLiteral("connect failed: ") + failureWithCause(failure));
  if (generation != generation_) {
    co_return;
  }
  // A failed resume goes back to the retry schedule, while a first connection that fails ends the
  // call straight away.
  if (resume) {
    // A failed attempt schedules the next one at once; the quiet disconnect only tidies up.
    failAttempt();
    co_await disconnectQuietly();
  } else {
    giveUp(UserLine::fixed(TextKey::callNoConnectLine), true);
  }
}

QCoro::Task<void> CallController::disconnectQuietly() {
  try {
    auto task = transport_.disconnect();
    co_await std::move(task);
  } catch (...) {
    log().fine(QStringLiteral("disconnect failed: ") + exceptionTypeName(std::current_exception()));
  }
}

// The text is taken by value because a detached task can outlive the caller's string.
QCoro::Task<void> CallController::disconnectLogged(QString what) {
  try {
    auto task = transport_.disconnect();
    co_await std::move(task);
  } catch (...) {
    log().warning(what + exceptionTypeName(std::current_exception()));
  }
}

void CallController::onEvent(const TransportEvent& event) {
  if (disposed_) {
    return;
  }
  if (const auto* connected = std::get_if<TransportConnected>(&event)) {
    (void)connected;
    onConnected();
    return;
  }
  if (const auto* gone = std::get_if<TransportDisconnected>(&event)) {
    onDisconnected(gone->kind);
    return;
  }
  // The two events above run their own phase checks. All others describe a room, so they are
  // dropped while idle.
  if (phase_ == CallPhase::idle) {
    return;
  }
  if (const auto* own = std::get_if<OwnCameraChanged>(&event)) {
    camera_.ownCamera = own->track;
    notify();
  } else if (const auto* links = std::get_if<FriendLinksChanged>(&event)) {
    // Runs on every link event, even one that changes nothing visible, because linkTrouble_ works
    // out the troubled users from the successive updates.
    const auto users = linkTrouble_.update(links->links);
    const bool troubleChanged = users != troubled_;
    if (troubleChanged) {
      troubled_ = users;
    }
    if (!troubleChanged && links->links == friendLinks_) {
      return;
    }
    friendLinks_ = links->links;
    notify();
  } else if (const auto* cameras = std::get_if<CamerasChanged>(&event)) {
    camera_.cameras = cameras->cameras;
    notify();
  } else if (const auto* remotes = std::get_if<RemotesChanged>(&event)) {
    const auto before = std::exchange(remotes_, remotes->users);
    // The first set after a join is only a baseline and plays no cue. Later, going from {1, 2} to
    // {2, 3} plays one joined and one left cue, however many users changed. onLost keeps the set,
    // so a resumed room is compared with the last known one.
    if (before) {
      bool joined = false;
      bool left = false;
      for (const auto user : remotes->users) {
        joined = joined || !before->contains(user);
      }
      for (const auto user : *before) {
        left = left || !remotes->users.contains(user);
      }
      if (joined) {
        playCue(Cue::friendJoined);
      }
      if (left) {
        playCue(Cue::friendLeft);
      }
    }
    notify();
  } else if (const auto* speakers = std::get_if<SpeakersChanged>(&event)) {
    speakers_ = speakers->users;
    notify();
  } else if (std::holds_alternative<TransportReconnecting>(event)) {
    // The transport is repairing the connection itself, so the phase stays connected. The cue flag
    // then keeps onLost and giveUp from playing the disconnected cue again if the repair fails.
    if (phase_ == CallPhase::connected && !reconnecting_) {
      reconnecting_ = true;
      if (!disconnectedCuePlayed_) {
        disconnectedCuePlayed_ = true;
        playCue(Cue::disconnected);
      }
      notify();
    }
  } else if (std::holds_alternative<TransportReconnected>(event)) {
    if (reconnecting_) {
      reconnecting_ = false;
      disconnectedCuePlayed_ = false;
      playCue(Cue::reconnected);
      notify();
    }
  }
}

void CallController::onConnected() {
  // Has to be worked out before the phase and the flag change below; it decides on the camera
  // restore and the cue.
  const bool wasResume = phase_ == CallPhase::resuming && resumeConnecting_;
  if (phase_ != CallPhase::connecting && !wasResume) {
    return;
  }
  setPhase(CallPhase::connected);
  resumeConnecting_ = false;
  refusedRetry_.cancel();
  // The next loss gets the full number of attempts again.
  attempts_ = 0;
  reconnecting_ = false;
  disconnectedCuePlayed_ = false;
  media_.connected(stateSentWithToken_);
  stateSentWithToken_ = false;
  if (wasResume && cameraOps_) {
    cameraOps_->restoreAfterResume(*this);
  }
  subscriptionCheck_.start_repeating(kSubscriptionCheckMs, [this] {
    detachTask(
        [](VoiceTransport& transport) -> QCoro::Task<void> {
          try {
            auto task = transport.ensureSubscribed();
            co_await std::move(task);
          } catch (...) {
            log().fine(QStringLiteral("ensureSubscribed failed: ") + exceptionTypeName(std::current_exception()));
          }
        }(transport_),
        log(), QStringLiteral("ensureSubscribed"));
  });
  playCue(wasResume ? Cue::reconnected : Cue::joined);
  notify();
  // The server refused the rejoin while the room was still connecting. onError kept that for now,
  // when refusedRejoin can deal with it.
  if (rejoinPending_ && refusedEarly_) {
    refusedEarly_ = false;
    refusedRejoin();
  }
}

void CallController::onDisconnected(DisconnectKind kind) {
  switch (kind) {
    // Our own disconnect, whose caller has already updated the call.
    case DisconnectKind::left:
      return;
    // The same identity has connected elsewhere, so this side goes idle without trying to resume.
    case DisconnectKind::duplicateIdentity:
      if (phase_ == CallPhase::idle) {
        return;
      }
      ++generation_;
      goIdle();
      notice_ = UserLine::fixed(TextKey::callMovedLine);
      notify();
      return;
    case DisconnectKind::removed:
      if (phase_ == CallPhase::idle) {
        return;
      }
      // If the server still lists us in this channel, the removal is treated as a lost room and
      // resumed. Otherwise, or when that cannot be asked, the call counts as moved.
      if (deps_.myVoiceChannel && channel_ && deps_.myVoiceChannel() == channel_) {
        onLost();
      } else {
        callMoved();
      }
      return;
    case DisconnectKind::lost:
      onLost();
      return;
  }
}

// What a loss means depends on the phase: a connected call starts resuming, a resume that was
// connecting loses one attempt, and a first connection gives up. In other phases there is no room
// to lose.
void CallController::onLost() {
  if (phase_ == CallPhase::connected) {
    subscriptionCheck_.cancel();
    reconnecting_ = false;
    speakers_.clear();
    media_.roomLost();
    setPhase(CallPhase::resuming);
    if (!disconnectedCuePlayed_) {
      disconnectedCuePlayed_ = true;
      playCue(Cue::disconnected);
    }
    attempts_ = 0;
    scheduleAttempt();
    notify();
  } else if (phase_ == CallPhase::resuming && resumeConnecting_) {
    failAttempt();
  } else if (phase_ == CallPhase::connecting) {
    giveUp(UserLine::fixed(TextKey::callLostLine), true);
  }
}

// Waits 1, 3, 8 and 20 seconds before attempts one to four, picked by the number of failures so
// far. The clamp keeps the index inside the table.
void CallController::scheduleAttempt() {
  resumeAsked_ = false;
  resumeConnecting_ = false;
  const auto index = std::min(attempts_, kMaxAttempts - 1);
  attemptTimer_.start(kAttemptDelaysMs[index], [this] { ask(); });
}

void CallController::ask() {
  if (phase_ != CallPhase::resuming || !channel_) {
    return;
  }
  if (!deps_.livekitUrl || !deps_.livekitUrl()) {
    callUnavailable();
    return;
  }
  // The result is not checked: if the frame was not sent, no token comes and the answer timer
  // turns that into a failed attempt after 10 seconds.
  sendFrame(ClientVoiceJoin(*channel_, true));
  resumeAsked_ = true;
  answerTimer_.start(kAnswerLimitMs, [this] { failAttempt(); });
}

void CallController::failAttempt() {
  if (phase_ != CallPhase::resuming) {
    return;
  }
  answerTimer_.cancel();
  resumeAsked_ = false;
  resumeConnecting_ = false;
  // The fourth failure brings the count to kMaxAttempts and ends the call; the first three
  // schedule another try.
  ++attempts_;
  if (attempts_ < kMaxAttempts) {
    scheduleAttempt();
  } else {
    giveUp(UserLine::fixed(TextKey::callLostLine), true);
  }
}

// Asks again in two seconds without using up an attempt. onError chooses this only while
// windowRunning() holds, so the waiting has an end.
void CallController::waitForOwnSocket() {
  answerTimer_.cancel();
  resumeAsked_ = false;
  attemptTimer_.start(kOwnSocketWaitMs, [this] { ask(); });
}

// An unknown channel counts as not moved, so the call keeps trying. With the server naming channel
// 7 and this call on 5, the answer is true.
bool CallController::movedAway() const {
  const auto mine = deps_.myVoiceChannel ? deps_.myVoiceChannel() : std::nullopt;
  return mine.has_value() && mine != channel_;
}

void CallController::giveUp(UserLine line, bool withCue) {
  // Decided before goIdle, which clears the flag; read later, it would let the disconnected cue
  // play twice for one loss.
  const bool cue = withCue && !disconnectedCuePlayed_;
  ++generation_;
  sendFrame(ClientVoiceLeave{});
  goIdle();
  // Set after goIdle and followed by another notify, because the signal from goIdle went out
  // without this line.
  notice_ = std::move(line);
  if (cue) {
    playCue(Cue::disconnected);
  }
  detachTask(disconnectQuietly(), log(), QStringLiteral("disconnect"));
  notify();
}

// Ends the call here without a ClientVoiceLeave, unlike giveUp. That frame names no channel, and
// the user may by now be in another one.
void CallController::callMoved() {
  ++generation_;
  goIdle();
  notice_ = UserLine::fixed(TextKey::callMovedLine);
  detachTask(disconnectQuietly(), log(), QStringLiteral("disconnect"));
  notify();
}

void CallController::callUnavailable() {
  ++generation_;
  goIdle();
  notice_ = UserLine::fixed(TextKey::callOldBackendLine);
  detachTask(disconnectQuietly(), log(), QStringLiteral("disconnect"));
  notify();
}

void CallController::onError(const ServerError& error) {
  const auto& code = error.code;
  const bool handled = code == QLatin1String("not_voice_channel") || code == QLatin1String("channel_not_found") ||
                       code == QLatin1String("not_in_voice") || code == QLatin1String("wrong_backend");
  if (!handled) {
    return;
  }
  // A refused first join ends the attempt at once, with a notice chosen by the error code.
  if (phase_ == CallPhase::joining) {
    ++generation_;
    goIdle();
    log().info(QStringLiteral("join refused: ") + escapeControls(code) + QStringLiteral(": ") +
               escapeControls(error.message));
    if (code == QLatin1String("not_voice_channel")) {
      notice_ = UserLine::fixed(TextKey::notVoiceChannelLine);
    } else if (code == QLatin1String("channel_not_found")) {
      notice_ = UserLine::fixed(TextKey::channelGoneLine);
    } else if (code == QLatin1String("not_in_voice")) {
      notice_ = UserLine::fixed(TextKey::callMovedLine);
    } else {
      notice_ = UserLine::fixed(TextKey::callOldBackendLine);
    }
    notify();
    return;
  }
  const bool notInVoice = code == QLatin1String("not_in_voice");
  // A refused resume request has three outcomes: the user is elsewhere and the call ends, the
  // server may not be ready for us yet and we ask again shortly, or one attempt is used up.
  if (phase_ == CallPhase::resuming && resumeAsked_) {
    if (notInVoice && movedAway()) {
      callMoved();
    } else if (notInVoice && windowRunning()) {
      waitForOwnSocket();
    } else {
      failAttempt();
    }
    return;
  }
  if (rejoinPending_ && notInVoice) {
    if (phase_ == CallPhase::connected) {
      refusedRejoin();
    } else {
      // The room is not up yet, so the refusal is kept for onConnected.
      refusedEarly_ = true;
    }
  }
}

// The server refused a rejoin although the room is up. The request is repeated every five seconds
// while the window lasts; after that the room is simply left running.
void CallController::refusedRejoin() {
  if (movedAway()) {
    callMoved();
    return;
  }
  refusedRetry_.cancel();
  if (!windowRunning()) {
    return;
  }
  refusedRetry_.start(kRefusedRetryMs, [this] {
    // Checked again because a token may have arrived or the call may have ended during the delay.
    if (phase_ != CallPhase::connected || !rejoinPending_ || !channel_) {
      return;
    }
    if (!deps_.livekitUrl || !deps_.livekitUrl()) {
      callUnavailable();
      return;
    }
    sendFrame(ClientVoiceJoin(*channel_, true));
  });
}

// Asks the server for the current channel again, in whatever phase the call is. A resume that is
// waiting asks at once; otherwise the room is kept and only the membership is requested anew.
void CallController::onReadyAgain() {
  if (disposed_ || phase_ == CallPhase::idle || !channel_) {
    return;
  }
  if (!deps_.livekitUrl || !deps_.livekitUrl()) {
    callUnavailable();
    return;
  }
  // The callback is empty because only whether the timer is still running matters.
  readyWindow_.start(kReadyWindowMs, [] {});
  // Holds the voice state back until a token shows that the server has accepted us; onToken then
  // releases and sends it.
  media_.holdState(true);
  if (phase_ == CallPhase::resuming && !resumeConnecting_) {
    // Skips the rest of the retry delay, up to 20 seconds, as the request can go out now.
    attemptTimer_.cancel();
    ask();
    return;
  }
  sendFrame(ClientVoiceJoin(*channel_, true));
  // While joining, the answer is handled as that of the join itself, so no separate rejoin is
  // tracked.
  if (phase_ != CallPhase::joining) {
    rejoinPending_ = true;
    refusedEarly_ = false;
  }
}

void CallController::onRemovedBy(const ServerRemovedBy& frame) {
  if (phase_ == CallPhase::idle || !channel_ || frame.channelId != *channel_) {
    return;
  }
  // Copied because goIdle clears the channel and the notice still needs its name.
  const auto channelId = *channel_;
  ++generation_;
  goIdle();
  const auto admin = deps_.userName ? deps_.userName(frame.by) : QString::number(frame.by);
  const auto name = deps_.channelName ? deps_.channelName(channelId) : QStringLiteral("voice");
  notice_ = UserLine::bound(TextKey::removedByLine, admin, name);
  playCue(Cue::left);
  notify();
  detachTask(disconnectLogged(QStringLiteral("disconnect failed: ")), log(), QStringLiteral("disconnect"));
}

void CallController::onMutedBy(const ServerMutedBy& frame) {
  if (phase_ == CallPhase::idle) {
    return;
  }
  const auto admin = deps_.userName ? deps_.userName(frame.by) : QString::number(frame.by);
  // Set before media_ is told, so that a change signal from there already shows the notice.
  notice_ = UserLine::bound(TextKey::mutedByLine, admin);
  media_.mutedByAdmin();
}

void CallController::setBackground(bool background) {
  if (disposed_ || background == camera_.background) {
    return;
  }
  camera_.background = background;
  detachTask(
      [](VoiceTransport& transport, bool paused) -> QCoro::Task<void> {
        try {
          auto task = transport.setCameraPaused(paused);
          co_await std::move(task);
        } catch (...) {
          log().warning(QStringLiteral("camera pause: ") + exceptionTypeName(std::current_exception()));
        }
      }(transport_, background),
      log(), QStringLiteral("camera pause"));
  // Keeps the rule from CallCameras::setPaneShown. Returning with the pane closed makes no call,
  // since friends' cameras then stay unsubscribed.
  if (background) {
    transport_.setCamerasSubscribed(false);
  } else if (camera_.paneShown) {
    transport_.setCamerasSubscribed(true);
  }
}

QCoro::Task<void> CallController::setCamera(bool on, std::optional<QString> deviceId) {
  if (disposed_ || !cameraOps_) {
    co_return;
  }
  auto task = cameraOps_->setCamera(*this, on, std::move(deviceId));
  co_await std::move(task);
}

void CallController::hideCamera(std::int64_t userId, bool hide) {
  if (!disposed_ && cameraOps_) {
    cameraOps_->hideCamera(*this, userId, hide);
  }
}

void CallController::reportCameraProblem() {
  notice_ = UserLine::fixed(TextKey::cameraRefusedLine);
  notify();
}

void CallController::setPaneShown(bool shown) {
  if (!disposed_ && cameraOps_) {
    cameraOps_->setPaneShown(*this, shown);
  }
}

void CallController::setCameraQuality(std::int64_t userId, CameraQuality quality) {
  if (!disposed_) {
    transport_.setCameraQuality(userId, quality);
  }
}

}  // namespace tovrin::app
