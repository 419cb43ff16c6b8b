#pragma once

#include <QString>

#include <memory>

#include "app/state/voice_player.h"

namespace tovrin::app {

class VoiceNotes;

/// Empties the voice-message cache folder `voice-cache` of the data folder at start. Follows no
/// symbolic link, the folder itself included: a link is removed, never what it points at.
/// File-system errors are ignored (the cache is only a cache).
void clearVoiceCache(const QString& dataDir);

/// The voice player's decoder over the native voice notes: the library's refusal of a file
/// becomes the player's "cannot play" failure, everything else stays a load failure.
VoiceNoteDecode voiceNoteDecoder(std::shared_ptr<VoiceNotes> notes);

}  // namespace tovrin::app
