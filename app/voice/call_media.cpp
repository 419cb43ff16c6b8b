// The media side of the call controller: mute, deafen, push-to-talk, the voice_state frame,
// levelled reports, friends' sender levels and the background switch.

#include <QPointer>

#include <cmath>
#include <cstdlib>

#include "app/diag/logger.h"
#include "app/voice/call_controller.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("call");
  return logger;
}

constexpr std::int64_t kLevelledThrottleMs = 10000;
constexpr int kLevelledStepDb = 2;

}  // namespace

bool CallController::transmitting() const {
  if (phase_ != CallPhase::connected || muted_ || deafened_) {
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

void CallController::applyMic() {
  if (phase_ != CallPhase::connected) {
    return;
  }
  const bool on = transmitting();
  if (lastApplied_ == on) {
    return;
  }
  lastApplied_ = on;
  detachTask(handOverMic(on, ++micGeneration_), log(), QStringLiteral("setMicEnabled"));
}

QCoro::Task<void> CallController::handOverMic(bool on, std::uint64_t micGeneration) {
  QPointer<CallController> guard(this);
  std::exception_ptr failure;
  try {
    auto task = transport_.setMicEnabled(on);
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log().warning(QStringLiteral("setMicEnabled failed: ") + failureType(failure));
  }
  if (!guard || disposed_ || micGeneration != micGeneration_) {
    co_return;
  }
  if (!failure) {
    if (micFailed_) {
      micFailed_ = false;
      notify();
    }
    co_return;
  }
  lastApplied_.reset();
  if (!micFailed_) {
    micFailed_ = true;
    notify();
  }
}

void CallController::sendState() {
  if (stateHeld_) {
    return;
  }
  if (levelled_ != levelledSent_) {
    log().info(QStringLiteral("levelled report: ") +
               (levelled_ ? QString::number(*levelled_) : QStringLiteral("none")));
  }
  levelledSent_ = levelled_;
  ClientVoiceState frame;
  frame.muted = muted_ || deafened_;
  frame.deafened = deafened_;
  frame.camera = camera_.cameraOn;
  if (levelled_) {
    frame.levelled = *levelled_;
  }
  sendFrame(frame);
}

void CallController::setMuted(bool muted) {
  if (disposed_) {
    return;
  }
  const bool wasEffective = muted_ || deafened_;
  muted_ = muted;
  if (phase_ != CallPhase::idle) {
    sendState();
    const bool effective = muted_ || deafened_;
    if (effective != wasEffective) {
      playCue(effective ? Cue::muted : Cue::unmuted);
    }
  }
  applyMic();
  notify();
}

void CallController::setDeafened(bool deafened) {
  if (disposed_ || deafened == deafened_) {
    return;
  }
  deafened_ = deafened;
  transport_.setPlaybackEnabled(!deafened);
  if (phase_ != CallPhase::idle) {
    sendState();
  }
  applyMic();
  notify();
  if (phase_ != CallPhase::idle) {
    playCue(deafened ? Cue::deafened : Cue::undeafened);
  }
}

void CallController::setMuteDeafen() {
  if (disposed_) {
    return;
  }
  const bool wasEffective = muted_ || deafened_;
  const bool wasDeafened = deafened_;
  muted_ = false;
  if (wasDeafened) {
    deafened_ = false;
    transport_.setPlaybackEnabled(true);
  }
  if (phase_ != CallPhase::idle) {
    const bool effectiveChanged = (muted_ || deafened_) != wasEffective;
    const bool deafenChanged = deafened_ != wasDeafened;
    if (effectiveChanged || deafenChanged) {
      sendState();
    }
    if (deafenChanged) {
      playCue(Cue::undeafened);
    } else if (effectiveChanged) {
      playCue(Cue::unmuted);
    }
  }
  applyMic();
  notify();
}

void CallController::setMode(PttMode mode) {
  if (disposed_ || mode == mode_) {
    return;
  }
  mode_ = mode;
  applyMic();
  notify();
}

void CallController::setPttHeld(bool held, bool now) {
  if (disposed_) {
    return;
  }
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

void CallController::applyHeld(bool held) {
  if (held == pttHeld_) {
    return;
  }
  pttHeld_ = held;
  if (mode_ == PttMode::pushToTalk && phase_ == CallPhase::connected) {
    playCue(held ? Cue::pttOn : Cue::pttOff);
  }
  applyMic();
  if (mode_ == PttMode::pushToTalk || mode_ == PttMode::pushToMute) {
    notify();
  }
}

void CallController::dropPendingRelease() {
  if (releaseTimer_.running()) {
    releaseTimer_.cancel();
    pttHeld_ = false;
  }
}

void CallController::setLevelled(std::optional<int> levelled) {
  if (disposed_) {
    return;
  }
  levelled_ = levelled;
  checkLevelled();
}

void CallController::checkLevelled() {
  if (phase_ != CallPhase::connected || stateHeld_ || levelledTimer_.running()) {
    return;
  }
  if (levelled_ == levelledSent_) {
    return;
  }
  if (levelled_ && levelledSent_ && std::abs(*levelled_ - *levelledSent_) < kLevelledStepDb) {
    return;
  }
  sendState();
  levelledTimer_.start(kLevelledThrottleMs, [this] { checkLevelled(); });
}

void CallController::onMutedBy(const ServerMutedBy& frame) {
  if (phase_ == CallPhase::idle) {
    return;
  }
  const auto admin = deps_.userName ? deps_.userName(frame.by) : QString::number(frame.by);
  notice_ = UserLine::bound(TextKey::mutedByLine, admin);
  if (!muted_ && !deafened_) {
    setMuted(true);
  } else if (deafened_ && !muted_) {
    muted_ = true;
    notify();
  } else {
    notify();
  }
}

void CallController::onVoiceState(const ServerVoiceState& frame) {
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

bool CallController::applyRoster(std::int64_t channelId, const QList<qint64>& members,
                                 const QList<VoiceMemberState>& states) {
  const auto before = senderLevels_;
  for (auto it = userChannels_.begin(); it != userChannels_.end();) {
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
      senderLevels_.erase(member);
    }
  }
  return senderLevels_ != before;
}

void CallController::onRoster(const ServerVoiceRoster& frame) {
  if (applyRoster(frame.channelId, frame.members, frame.states)) {
    transport_.setSenderLevels(senderLevels_);
  }
}

void CallController::onReady(const ServerReady& frame) {
  senderLevels_.clear();
  userChannels_.clear();
  for (const auto& room : frame.voice) {
    applyRoster(room.channelId, room.members, room.states);
  }
  transport_.setSenderLevels(senderLevels_);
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
          log().warning(QStringLiteral("camera pause: ") + failureType(std::current_exception()));
        }
      }(transport_, background),
      log(), QStringLiteral("camera pause"));
  if (background) {
    transport_.setCamerasSubscribed(false);
  } else if (camera_.paneShown) {
    transport_.setCamerasSubscribed(true);
  }
}

}  // namespace tovrin::app
