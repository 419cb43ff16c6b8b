#pragma once

#include <cstdint>
#include <string>

#include "native/src/bridge_records.h"
#include "os/audio/pulse.h"

namespace tovrin::native::audio {

EndpointState endpoint_state_of(const os::audio::Device& d, bool capture);
/// The executable's file name of a process, empty when unknown (pid 0 included).
std::string process_image_name(std::uint32_t pid);

}  // namespace tovrin::native::audio
