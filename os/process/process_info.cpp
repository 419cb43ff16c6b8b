/*
 * Turns a process id into the path or name of its executable by reading the kernel's /proc link,
 * so a failed read gives none. The name lookup builds on the path lookup, and this process's own
 * name builds on both.
 */
#include "os/process/process_info.h"

#include <algorithm>
#include <cctype>

#include <unistd.h>

namespace tovrin::os {

std::optional<std::string> process_image_path(std::uint32_t pid) {
  if (pid == 0) {
    return std::nullopt;
  }
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target silently, so a count that fills all 4096 bytes may be a partial
  // path and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return std::nullopt;
  }
  buffer.resize(static_cast<std::size_t>(n));
  // A replaced or deleted binary reads as "<path> (deleted)": still the process's image.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.ends_with(kDeleted)) {
    buffer.resize(buffer.size() - kDeleted.size());
  }
  return buffer;
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  auto path = process_image_path(pid);
  if (!path) {
    return std::nullopt;
  }
  const auto slash = path->find_last_of("/\\");
  std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

const std::optional<std::string>& own_image_name() {
  static const std::optional<std::string> name = [] {
    auto own = process_image_name(own_pid());
    if (own) {
      // The unsigned char parameter keeps bytes above 127 out of tolower's undefined range.
      std::transform(own->begin(), own->end(), own->begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return own;
  }();
  return name;
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace tovrin::os
