/*
 * Turns the user's mute, deafen, push-to-talk and level wishes into microphone hand-overs, voice
 * state frames and cues. Setters store the wish first, then send a frame if a call is on, and let
 * applyMic() compare the outcome with what the transport was last told. Hand-overs run as detached
 * coroutines, and a generation number keeps an outdated one from changing state. Apart from that,
 * server frames feed a map of sender levels that goes to the transport.
 */
#include "app/voice/call_media.h"

#include <cmath>
#include <cstdlib>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("call");
  return logger;
}

constexpr std::int64_t kLevelledThrottleMs = 10000;
// A level moving from 5 to 6 is not reported by itself, 5 to 7 is. Gaining or losing a level skips
// this test.
constexpr int kLevelledStepDb = 2;

}  // namespace

CallMedia::CallMedia(CallMediaInputs inputs, VoiceTransport& transport, base::Timers& timers)
    : in_(std::move(inputs)), transport_(transport), releaseTimer_(timers), levelledTimer_(timers) {}

CallMedia::~CallMedia() {
  // A suspended handOverMic() then finds its weak pointer expired and returns without touching
  // members.
  alive_.reset();
}

void CallMedia::joining() {
  lastApplied_.reset();
  levelledTimer_.cancel();
  levelledSent_.reset();
  levelled_.reset();
}

void CallMedia::connected(bool stateSentWithToken) {
  // Forgetting the last value makes applyMic() hand the microphone over even if the wish is
  // unchanged. The phase must already be connected, or applyMic() returns early.
  lastApplied_.reset();
  applyMic();
  transport_.setPlaybackEnabled(!deafened_);
  if ((muted_ || deafened_ || in_.cameraOn() || levelled_) && !stateSentWithToken) {
    sendState();
  }
}

void CallMedia::idle() {
  dropPendingRelease();
  levelledTimer_.cancel();
  levelledSent_.reset();
  lastApplied_.reset();
  // Makes a hand-over still under way outdated, so its late failure cannot set micFailed_ again
  // after the call.
  ++micGeneration_;
  micFailed_ = false;
}

void CallMedia::dispose() {
  dropPendingRelease();
  levelledTimer_.cancel();
}

bool CallMedia::transmitting() const {
  if (in_.phase() != CallPhase::connected || muted_ || deafened_) {
    return false;
  }
  switch (mode_) {
    case PttMode::open:
    case PttMode::voiceActivity:
      return true;
    case PttMode::pushToTalk:
      return pttHeld_;
    case PttMode::pushToMute:
      return !pttHeld_;
  }
  return false;
}

void CallMedia::applyMic() {
  if (in_.phase() != CallPhase::connected) {
    return;
  }
  const bool on = transmitting();
  if (lastApplied_ == on) {
    return;
  }
  // Stored before the hand-over finishes, so a second call with the same wish does not start
  // another one.
  lastApplied_ = on;
  detachTask(handOverMic(on, ++micGeneration_), log(), QStringLiteral("setMicEnabled"));
}

QCoro::Task<void> CallMedia::handOverMic(bool on, std::uint64_t micGeneration) {
  std::weak_ptr<int> alive = alive_;
  std::exception_ptr failure;
  try {
    auto task = transport_.setMicEnabled(on);
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log().warning(QStringLiteral("setMicEnabled failed: ") + exceptionTypeName(failure));
  }
  // The alive test must come first: the other two read members, which are gone if it has expired.
  if (alive.expired() || in_.disposed() || micGeneration != micGeneration_) {
    co_return;
  }
  if (!failure) {
    if (micFailed_) {
      micFailed_ = false;
      in_.changed();
    }
    co_return;
  }
  // Nothing retries here, but the next applyMic() will try again even with the same value.
  lastApplied_.reset();
  if (!micFailed_) {
    micFailed_ = true;
    in_.changed();
  }
}

void CallMedia::sendState() {
  // Nothing is queued, and lifting the hold does not send by itself; a later call builds the frame
  // from the flags of that moment.
  if (stateHeld_) {
    return;
  }
  if (levelled_ != levelledSent_) {
    log().info(QStringLiteral("levelled report: ") +
               (levelled_ ? QString::number(*levelled_) : QStringLiteral("none")));
  }
  levelledSent_ = levelled_;
  ClientVoiceState frame;
  // Deafened alone is reported as muted too, while muted_ stays false, so undeafening opens the
  // microphone again if the mode allows.
  frame.muted = muted_ || deafened_;
  frame.deafened = deafened_;
  frame.camera = in_.cameraOn();
  if (levelled_) {
    frame.levelled = *levelled_;
  }
  in_.send(frame);
}

void CallMedia::setMuted(bool muted) {
  if (in_.disposed()) {
    return;
  }
  // Muting while already deafened goes from true to true: the frame is sent, but no cue plays.
  const bool wasEffective = muted_ || deafened_;
  muted_ = muted;
  if (in_.phase() != CallPhase::idle) {
    sendState();
    const bool effective = muted_ || deafened_;
    if (effective != wasEffective) {
      in_.playCue(effective ? Cue::muted : Cue::unmuted);
    }
  }
  applyMic();
  in_.changed();
}

void CallMedia::setDeafened(bool deafened) {
  if (in_.disposed() || deafened == deafened_) {
    return;
  }
  deafened_ = deafened;
  transport_.setPlaybackEnabled(!deafened);
  if (in_.phase() != CallPhase::idle) {
    sendState();
  }
  applyMic();
  in_.changed();
  if (in_.phase() != CallPhase::idle) {
    in_.playCue(deafened ? Cue::deafened : Cue::undeafened);
  }
}

void CallMedia::setMuteDeafen() {
  if (in_.disposed()) {
    return;
  }
  const bool wasEffective = muted_ || deafened_;
  const bool wasDeafened = deafened_;
  muted_ = false;
  if (wasDeafened) {
    deafened_ = false;
    transport_.setPlaybackEnabled(true);
  }
  if (in_.phase() != CallPhase::idle) {
    const bool effectiveChanged = (muted_ || deafened_) != wasEffective;
    const bool deafenChanged = deafened_ != wasDeafened;
    if (effectiveChanged || deafenChanged) {
      sendState();
    }
    // One cue at most: a user both muted and deafened hears only the undeafened cue.
    if (deafenChanged) {
      in_.playCue(Cue::undeafened);
    } else if (effectiveChanged) {
      in_.playCue(Cue::unmuted);
    }
  }
  applyMic();
  in_.changed();
}

void CallMedia::setMode(PttMode mode) {
  if (in_.disposed() || mode == mode_) {
    return;
  }
  mode_ = mode;
  applyMic();
  in_.changed();
}

void CallMedia::setPttHeld(bool held, bool now) {
  if (in_.disposed()) {
    return;
  }
  // The timer starts only while the key counts as held, so a new press just cancels it. With a 200
  // ms delay, release at 0 and press at 120 cause no cue and no microphone change.
  if (held && releaseTimer_.running()) {
    releaseTimer_.cancel();
    return;
  }
  if (!held && !now && pttHeld_ && mode_ == PttMode::pushToTalk && releaseDelayMs_ > 0) {
    if (!releaseTimer_.running()) {
      releaseTimer_.start(releaseDelayMs_, [this] { applyHeld(false); });
    }
    return;
  }
  releaseTimer_.cancel();
  applyHeld(held);
}

void CallMedia::applyHeld(bool held) {
  if (held == pttHeld_) {
    return;
  }
  pttHeld_ = held;
  if (mode_ == PttMode::pushToTalk && in_.phase() == CallPhase::connected) {
    in_.playCue(held ? Cue::pttOn : Cue::pttOff);
  }
  applyMic();
  if (mode_ == PttMode::pushToTalk || mode_ == PttMode::pushToMute) {
    in_.changed();
  }
}

void CallMedia::dropPendingRelease() {
  if (releaseTimer_.running()) {
    releaseTimer_.cancel();
    // Completes the waiting release at once, without cue or signal. A key still pressed, with no
    // timer running, stays held.
    pttHeld_ = false;
  }
}

void CallMedia::setLevelled(std::optional<int> levelled) {
  if (in_.disposed()) {
    return;
  }
  levelled_ = levelled;
  checkLevelled();
}

void CallMedia::checkLevelled() {
  if (in_.phase() != CallPhase::connected || stateHeld_ || levelledTimer_.running()) {
    return;
  }
  if (levelled_ == levelledSent_) {
    return;
  }
  if (levelled_ && levelledSent_ && std::abs(*levelled_ - *levelledSent_) < kLevelledStepDb) {
    return;
  }
  sendState();
  // A change inside the ten seconds is not lost: the timer runs the check again and compares the
  // newest level with the last one sent.
  levelledTimer_.start(kLevelledThrottleMs, [this] { checkLevelled(); });
}

void CallMedia::mutedByAdmin() {
  if (!muted_ && !deafened_) {
    setMuted(true);
  } else if (deafened_ && !muted_) {
    // The server was already told muted because of the deafen, so no frame is needed; the flag
    // keeps the user muted after undeafening.
    muted_ = true;
    in_.changed();
  } else {
    in_.changed();
  }
}

void CallMedia::onVoiceState(const ServerVoiceState& frame) {
  const auto before = senderLevels_;
  if (frame.levelled) {
    senderLevels_[frame.user] = static_cast<int>(*frame.levelled);
  } else {
    senderLevels_.erase(frame.user);
  }
  if (senderLevels_ != before) {
    transport_.setSenderLevels(senderLevels_);
  }
}

bool CallMedia::applyRoster(std::int64_t channelId, const QList<qint64>& members,
                            const QList<VoiceMemberState>& states) {
  const auto before = senderLevels_;
  for (auto it = userChannels_.begin(); it != userChannels_.end();) {
    // Only people last seen in this channel are dropped. If user 7 moves from channel 1 to 2 and
    // the roster of 2 comes first, the later roster of 1 leaves 7 alone.
    if (it->second == channelId && !members.contains(it->first)) {
      senderLevels_.erase(it->first);
      it = userChannels_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto member : members) {
    userChannels_[member] = channelId;
    std::optional<qint64> levelled;
    for (const auto& state : states) {
      if (state.user == member) {
        levelled = state.levelled;
        break;
      }
    }
    if (levelled) {
      senderLevels_[member] = static_cast<int>(*levelled);
    } else {
      // A member listed without a level loses the old one.
      senderLevels_.erase(member);
    }
  }
  return senderLevels_ != before;
}

void CallMedia::onRoster(const ServerVoiceRoster& frame) {
  if (applyRoster(frame.channelId, frame.members, frame.states)) {
    transport_.setSenderLevels(senderLevels_);
  }
}

void CallMedia::onReady(const ServerReady& frame) {
  // Starts from nothing, so people and rooms absent from the new list do not linger; the transport
  // gets the result once, after all rooms.
  senderLevels_.clear();
  userChannels_.clear();
  for (const auto& room : frame.voice) {
    applyRoster(room.channelId, room.members, room.states);
  }
  transport_.setSenderLevels(senderLevels_);
}

}  // namespace tovrin::app
