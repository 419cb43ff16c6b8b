#pragma once

#include <memory>
#include <string>
#include <variant>

#include "stream/src/watch/game_sound.h"

namespace tovrin::stream {

/// Opens game sound's PulseAudio output on the audio owner thread: a 500 ms ring primed with
/// 20 ms of silence, played with the volume's current gain, counting underruns and errors.
std::variant<GameOutput, std::string> open_output_player(std::shared_ptr<SoundVolume> volume,
                                                         std::shared_ptr<SoundStats> stats);

/// Releases an output from open_output_player on the audio owner thread.
void close_output_player(std::uint64_t id);

}  // namespace tovrin::stream
