#pragma once

#include <cstdint>
#include <optional>

namespace tovrin::os::idle {

/// Milliseconds since the last keyboard or mouse input of the X session (the screen-saver
/// extension's idle time); none without a display or the extension.
std::optional<std::uint64_t> input_idle_millis();

}  // namespace tovrin::os::idle
