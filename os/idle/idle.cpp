#include "os/idle/idle.h"

#include "os/xlib/xlib_handles.h"

#include <X11/extensions/scrnsaver.h>

namespace tovrin::os::idle {

std::optional<std::uint64_t> input_idle_millis() {
  static xlib::KeptDisplay* const kept = new xlib::KeptDisplay;
  return kept->with([](Display* d) -> std::optional<std::uint64_t> {
    int event = 0, error = 0;
    if (d == nullptr || !XScreenSaverQueryExtension(d, &event, &error)) {
      return std::nullopt;
    }
    const xlib::XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
    if (!info || !XScreenSaverQueryInfo(d, DefaultRootWindow(d), info.get())) {
      return std::nullopt;
    }
    return info->idle;
  });
}

}  // namespace tovrin::os::idle
