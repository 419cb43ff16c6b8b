#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "stream/src/watch/game_sound.h"

namespace tovrin::stream {

/// Opens game sound's PulseAudio output on the audio owner thread: a 500 ms ring primed with
/// 20 ms of silence, played with the volume's current gain, counting underruns and errors.
std::variant<GameOutput, std::string> open_output_player(std::shared_ptr<SoundVolume> volume,
                                                         std::shared_ptr<SoundStats> stats);

/// Opens one output of that many channels; the platform's text when it was refused.
using OutputOpener = std::function<std::optional<std::string>(std::uint32_t channels)>;
/// Stereo first, then the device's default channel count when that differs: the channel count
/// that opened, or "could not open the output: " and the last refusal.
std::variant<std::uint32_t, std::string> open_with_channels(const OutputOpener& open,
                                                            std::optional<std::uint32_t> device_default);

/// Releases an output from open_output_player on the audio owner thread.
void close_output_player(std::uint64_t id);

}  // namespace tovrin::stream
