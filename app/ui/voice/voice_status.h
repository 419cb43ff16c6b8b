#pragma once

#include <QString>

#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/settings/settings_types.h"
#include "app/voice/call_camera_ops.h"

namespace tovrin::app {

class CallController;

/// What the status line of the voice panel depends on.
struct VoiceStatusInput {
  CallPhase phase = CallPhase::idle;
  bool reconnecting = false;
  bool micFailed = false;
  PttMode mode = PttMode::open;
  /// The push-to-talk key's label; none when no key is bound.
  std::optional<QString> keyLabel;
  /// The push-to-talk hook reports the key as unusable.
  bool keyBroken = false;
  bool muted = false;
  bool deafened = false;

  static VoiceStatusInput of(const CallController& call, std::optional<QString> keyLabel, bool keyBroken);
  bool operator==(const VoiceStatusInput&) const = default;
};

/// The status text of the call (empty while idle).
QString voiceStatus(const AppLocalizations& texts, const VoiceStatusInput& in);
/// Green (true) or amber: connected, not reconnecting, microphone working and, in a key mode,
/// a working key.
bool voiceStatusGood(const VoiceStatusInput& in);

}  // namespace tovrin::app
