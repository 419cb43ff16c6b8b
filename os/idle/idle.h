#pragma once

#include <cstdint>
#include <optional>

namespace tovrin::os::idle {

/// Milliseconds since the last keyboard or mouse input of the X session (the server's IDLETIME
/// counter, or the screen-saver extension's idle time without it); none without a display or
/// either extension. Between inputs the answer comes without a wait on the X server.
std::optional<std::uint64_t> input_idle_millis();

}  // namespace tovrin::os::idle
