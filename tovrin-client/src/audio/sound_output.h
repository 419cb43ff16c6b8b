#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tovrin-client/src/audio/audio_owner.h"
#include "tovrin-client/src/audio/sound_ring.h"

namespace tovrin::client {

/// Opens a 48 kHz stereo float playback stream on the default PulseAudio sink, fed from the
/// ring by fill_sound_output, and keeps it on the audio owner thread. The answer is the id to
/// give to release_held_stream.
AudioResult<std::uint64_t> open_sound_output(std::shared_ptr<SoundRing> ring, float volume,
                                             std::string stream_name = "game sound");

}  // namespace tovrin::client
