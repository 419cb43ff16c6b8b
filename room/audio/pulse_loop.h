#pragma once

#include "os/audio/connection.h"

namespace tovrin::room::audio {

/// The call's connection to the sound server: stream and event callbacks run on its loop thread
/// "tovrin-pulse"; other threads take `PulseLoop::Lock` around any call into libpulse.
using PulseLoop = os::audio::Connection;

/// The call waits longer for the server than a device query does.
inline constexpr std::chrono::milliseconds kPulseLimit{5000};

}  // namespace tovrin::room::audio
