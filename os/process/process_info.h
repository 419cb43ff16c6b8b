#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovrin::os {

/// The full image path of a process (/proc/<pid>/exe); none when it cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);
/// The last component of that path; none when it cannot be read or is empty.
std::optional<std::string> process_image_name(std::uint32_t pid);
/// This process's executable file name in lower case, computed once.
const std::optional<std::string>& own_image_name();
std::uint32_t own_pid();

}  // namespace tovrin::os
