#include "os/idle/idle.h"

#include "os/xlib/xlib_handles.h"

#include <X11/extensions/scrnsaver.h>

namespace tovrin::os::idle {

std::optional<std::uint64_t> input_idle_millis() {
  const xlib::DisplayHandle d = xlib::open_display_handle();
  if (!d) {
    return std::nullopt;
  }
  int event = 0, error = 0;
  if (!XScreenSaverQueryExtension(d.get(), &event, &error)) {
    return std::nullopt;
  }
  const xlib::XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
  if (!info || !XScreenSaverQueryInfo(d.get(), DefaultRootWindow(d.get()), info.get())) {
    return std::nullopt;
  }
  return info->idle;
}

}  // namespace tovrin::os::idle
