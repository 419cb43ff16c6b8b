#pragma once

#include <optional>
#include <string>

#include "native/src/voice/voice_note.h"

namespace tovrin::native::voice {

/// Records from the named microphone (the default one when the name is none or matches none)
/// until the state asks to finish or cancel, or 120 s are encoded.
SourceOutcome record_microphone(const std::optional<std::string>& name, const RecordingState& state,
                                const LevelFn& level);

}  // namespace tovrin::native::voice
