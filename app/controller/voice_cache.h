#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "app/state/voice_player.h"

class QNetworkAccessManager;

namespace tovrin::base {
class Timers;
}

namespace tovrin::app {

class VoiceNotes;

/// Empties the voice-message cache folder `voice-cache` of the data folder at start. Follows no
/// symbolic link, the folder itself included: a link is removed, never what it points at.
/// File-system errors are ignored (the cache is only a cache).
void clearVoiceCache(const QString& dataDir);

/// The voice player's decoder over the native voice notes: the library's refusal of a file
/// becomes the player's "cannot play" failure, everything else stays a load failure.
VoiceNoteDecode voiceNoteDecoder(std::shared_ptr<VoiceNotes> notes);

/// Makes the clip player on the system's sound output; its position and end events go to the
/// callbacks.
using NewClipControl = std::function<std::unique_ptr<VoiceClipControl>(std::function<void(qint64 ms)> onPosition,
                                                                       std::function<void()> onEnd)>;

/// The run's voice player and the clip player it drives (the player first, so it goes first).
struct VoicePlayback {
  std::unique_ptr<VoiceClipControl> clip;
  std::unique_ptr<VoicePlayer> player;
};

/// Start-up's voice player: empties `voice-cache`, then plays notes fetched with `http` (capped in
/// size and time) and decoded by `decoder` into that folder, on the clip player `newClip` makes.
VoicePlayback makeVoicePlayback(const QString& dataDir, QNetworkAccessManager& http, base::Timers& timers,
                                std::shared_ptr<VoiceNotes> decoder, const NewClipControl& newClip);

}  // namespace tovrin::app
