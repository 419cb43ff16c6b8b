#include "os/idle/idle.h"
#include "os/xlib/xlib.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tovrin::os::idle {

std::optional<std::uint64_t> input_idle_millis() {
  Display* d = xlib::open_display();
  if (!d) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> idle;
  int event = 0, error = 0;
  if (XScreenSaverQueryExtension(d, &event, &error)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) {
        idle = info->idle;
      }
      XFree(info);
    }
  }
  XCloseDisplay(d);
  return idle;
}

}  // namespace tovrin::os::idle
