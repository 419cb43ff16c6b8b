#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace tovrin::os::xlib::testing {

/// The sockets this process holds open ("socket:[inode]" of each descriptor): a connection to
/// the X display is one of them while it stays open.
inline std::set<std::string> open_sockets() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:", 0) == 0) {
      out.insert(target);
    }
  }
  return out;
}

}  // namespace tovrin::os::xlib::testing
