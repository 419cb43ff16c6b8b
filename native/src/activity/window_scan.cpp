// The window layer of the activity scan: the desktop's own scan of the window manager's lists.

#include "native/src/activity/activity.h"
#include "os/windows/desktop.h"

namespace tovrin::native::activity {

std::vector<WindowInfo> scan_windows(std::optional<std::size_t>* foreground) {
  std::vector<WindowInfo> out;
  os::Desktop* const desktop = os::scan_desktop();
  if (!desktop) {
    return out;
  }
  // The desktop has already left out what the fold would drop: hidden windows, and tool windows
  // that are not in the foreground.
  for (const auto& w : desktop->scan_windows()) {
    WindowInfo info;
    info.pid = w.pid;
    info.title = w.title;
    info.window = w.window;
    info.monitor = w.monitor;
    info.visible = true;
    info.tool = false;
    info.minimised = w.minimised;
    info.decorated = w.framed;
    if (w.foreground) {
      *foreground = out.size();
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace tovrin::native::activity
