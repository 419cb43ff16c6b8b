#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tovrin::stream_media {

enum class ResolutionStep : std::uint8_t { Native = 0, P1440 = 1, P1080 = 2, P720 = 3 };

std::string_view to_string(ResolutionStep step);
ResolutionStep step_for_max_height(std::optional<std::uint32_t> max_height);

/// The encoded size for a source at a step: height capped with the aspect kept, both even, at least 2.
std::pair<std::uint32_t, std::uint32_t> size_for_step(std::uint32_t width, std::uint32_t height, ResolutionStep step);

}  // namespace tovrin::stream_media
