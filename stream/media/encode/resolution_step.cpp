/*
 * Maps a height limit to a fixed resolution step, and a step to the encoded picture size, without
 * keeping any state.
 */
#include "stream/media/encode/resolution_step.h"

namespace tovrin::stream_media {

std::string_view to_string(ResolutionStep step) {
  switch (step) {
    case ResolutionStep::P1440:
      return "1440p";
    case ResolutionStep::P1080:
      return "1080p";
    case ResolutionStep::P720:
      return "720p";
    case ResolutionStep::Native:
      break;
  }
  return "Native";
}

ResolutionStep step_for_max_height(std::optional<std::uint32_t> max_height) {
  if (!max_height) {
    return ResolutionStep::Native;
  }
  // Rounds down to a step: 1200 gives P1080, and anything under 1080 gives P720, the lowest.
  if (*max_height >= 1440) {
    return ResolutionStep::P1440;
  }
  if (*max_height >= 1080) {
    return ResolutionStep::P1080;
  }
  return ResolutionStep::P720;
}

std::pair<std::uint32_t, std::uint32_t> size_for_step(std::uint32_t width, std::uint32_t height, ResolutionStep step) {
  std::uint32_t cap = 0;
  switch (step) {
    case ResolutionStep::P1440:
      cap = 1440;
      break;
    case ResolutionStep::P1080:
      cap = 1080;
      break;
    case ResolutionStep::P720:
      cap = 720;
      break;
    case ResolutionStep::Native:
      break;
  }
  if (cap != 0 && height > cap) {
    // The 64-bit product cannot overflow, and the division truncates: 1366x768 at P720 gives
    // 1280x720. Smaller sources are never enlarged to the cap.
    width = static_cast<std::uint32_t>(static_cast<std::uint64_t>(width) * cap / height);
    height = cap;
  }
  auto even = [](std::uint32_t v) { return v < 4 ? 2u : v & ~1u; };
  return {even(width), even(height)};
}

}  // namespace tovrin::stream_media
