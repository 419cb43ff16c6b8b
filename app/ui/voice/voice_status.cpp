/*
 * Reduces a call to the one status line and its good or amber flag. A snapshot is copied from the
 * controller first, and both results are computed from that copy alone, so equal snapshots give
 * equal output. The text checks run in a fixed order and the first match wins, which makes their
 * order the priority of the messages.
 */
#include "app/ui/voice/voice_status.h"

#include "app/voice/call_controller.h"

namespace tovrin::app {
namespace {

bool keyMode(PttMode mode) {
  return mode == PttMode::pushToTalk || mode == PttMode::pushToMute;
}

}  // namespace

VoiceStatusInput VoiceStatusInput::of(const CallController& call, std::optional<QString> keyLabel, bool keyBroken) {
  VoiceStatusInput in;
  in.phase = call.phase();
  in.reconnecting = call.reconnecting();
  in.micFailed = call.micFailed();
  in.mode = call.mode();
  in.keyLabel = std::move(keyLabel);
  in.keyBroken = keyBroken;
  in.muted = call.muted();
  in.deafened = call.deafened();
  return in;
}

QString voiceStatus(const AppLocalizations& texts, const VoiceStatusInput& in) {
  switch (in.phase) {
    case CallPhase::idle:
      return {};
    case CallPhase::joining:
    case CallPhase::connecting:
      return texts.text(TextKey::voiceConnectingStatus);
    case CallPhase::resuming:
      return texts.text(TextKey::voiceReconnectingStatus);
    case CallPhase::connected:
      break;
  }
  // Reached only in the connected phase, where a reconnect is a separate flag; it shares its text
  // with the resuming phase.
  if (in.reconnecting) {
    return texts.text(TextKey::voiceReconnectingStatus);
  }
  if (in.micFailed) {
    return texts.text(TextKey::microphoneUnavailableStatus);
  }
  if (keyMode(in.mode) && in.keyBroken) {
    return texts.text(TextKey::pttKeyStatus);
  }
  // Whatever the send mode, friends hear nothing: the line says so rather than the mode.
  if (in.deafened) {
    return texts.text(TextKey::voiceDeafenedStatus);
  }
  if (in.muted) {
    return texts.text(TextKey::voiceMutedStatus);
  }
  // Without a bound key the "no key set" text takes the key's place inside the mode's sentence.
  const QString key = in.keyLabel.value_or(texts.text(TextKey::voiceNoKeySet));
  switch (in.mode) {
    case PttMode::pushToTalk:
      return texts.text(TextKey::voicePushToTalkStatus, key);
    case PttMode::pushToMute:
      return texts.text(TextKey::voicePushToMuteStatus, key);
    case PttMode::voiceActivity:
      return texts.text(TextKey::voiceActivityStatus);
    case PttMode::open:
      break;
  }
  return texts.text(TextKey::voiceConnectedStatus);
}

// Mute and deafen are left out on purpose: a muted call with a working microphone reads as muted
// and still counts as good.
bool voiceStatusGood(const VoiceStatusInput& in) {
  return in.phase == CallPhase::connected && !in.reconnecting && !in.micFailed && !(keyMode(in.mode) && in.keyBroken);
}

}  // namespace tovrin::app
