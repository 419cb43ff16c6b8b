#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/process/game_rules.h"

namespace tovrin::os {

/// One top-level window that can be offered as a source.
struct WindowInfo {
  std::string title;               // "Tovrin" for the helper's own windows
  std::optional<std::string> exe;  // file name of the process image
  std::uint64_t handle = 0;        // the X window id
  std::uint32_t pid = 0;
  std::int32_t width = 0;  // above 0
  std::int32_t height = 0;
};

struct MonitorInfo {
  std::string name;  // "Display 1" ...
  std::uint64_t index = 0;
  std::uint64_t handle = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool primary = false;
  Rect rect;
};

/// 32-bit pixels in blue, green, red, unused order, rows from the top, no padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgrx;
};

/// The desktop's windows and monitors. Calls may come from several threads at once.
class Desktop {
 public:
  virtual ~Desktop() = default;
  /// Visible, non-tool top-level windows with a size and an owning process, front to back.
  virtual std::vector<WindowInfo> list_windows() = 0;
  /// Primary first, then the others in enumeration order, named "Display 1", "Display 2" ...
  virtual std::vector<MonitorInfo> list_monitors() = 0;
  /// What the activity scan looks at: visible windows, tool windows only when in the foreground.
  virtual std::vector<ScannedWindow> scan_windows() = 0;
  /// The window's current content at full size, covered parts included; none when hidden,
  /// minimised, hung or unreadable.
  virtual std::optional<Picture> grab_window(std::uint64_t handle) = 0;
  virtual std::optional<Picture> grab_monitor(std::uint64_t handle) = 0;
};

/// The X11 desktop through xcb; null when no display can be opened. A window that takes part in
/// the window manager's ping and does not answer within `ping_limit` counts as hung: no picture.
std::unique_ptr<Desktop> open_x11_desktop(std::chrono::milliseconds ping_limit = std::chrono::milliseconds(200));

/// The desktop the activity scan asks every few seconds: opened at its first use and kept for the
/// rest of the run, as a new connection costs a dozen round trips; null while no display opens.
Desktop* scan_desktop();

/// The windows a source list offers: not the app's own, a title that is not blank, at least 160 x 90.
std::vector<WindowInfo> filter_source_windows(const std::vector<WindowInfo>& windows, std::uint32_t app_pid);

}  // namespace tovrin::os
