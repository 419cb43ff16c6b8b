#pragma once

// The desktop's own start-at-login entry for the "Tovrin" value of the Run key: an XDG autostart
// file, tovrin.desktop, present while the value is there and not marked disabled.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovrin::os::registry {

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kApprovalKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr const char* kAutostartValue = "Tovrin";

/// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path, else $HOME/.config/autostart.
std::filesystem::path default_autostart_folder();

/// The Exec= value for a Run command line such as "\"/opt/tovrin/tovrin\" --tray": the program
/// and its arguments quoted and escaped by the Desktop Entry rules. None when the line names no
/// program (empty, a quote that never closes) or holds a line break, which no Exec= can carry.
std::optional<std::string> desktop_exec(const std::string& command_line);

/// The whole tovrin.desktop text for an Exec= value.
std::string desktop_entry(const std::string& exec);

/// Writes tovrin.desktop through "tovrin.desktop.tmp" and one rename, so a reader never sees half.
base::Result<void> write_autostart_entry(const std::filesystem::path& folder, const std::string& exec);
/// A missing file is success.
base::Result<void> remove_autostart_entry(const std::filesystem::path& folder);

}  // namespace tovrin::os::registry
