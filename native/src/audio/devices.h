#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

#include "native/src/bridge_records.h"
#include "os/audio/pulse.h"

namespace tovrin::native::audio {

/// The active microphones (monitors of speakers left out); none without a sound server.
base::Result<std::vector<EndpointState>> read_capture_endpoints();

EndpointState endpoint_state_of(const os::audio::Device& d, bool capture);
/// The executable's file name of a process, empty when unknown (pid 0 included).
std::string process_image_name(std::uint32_t pid);

}  // namespace tovrin::native::audio
