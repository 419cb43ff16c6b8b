/*
 * Finds the process behind the active window by reading two window properties in turn, the second
 * on the window that the first one names. Both reads go through window_cardinal on one kept
 * connection, and a failure at either step ends the lookup with no value.
 */
#include "os/xlib/xlib.h"

#include <mutex>

#include "base/display_connect.h"
#include "os/xlib/xlib_handles.h"

#include <X11/Xatom.h>

namespace tovrin::os::xlib {
namespace {

int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

std::optional<unsigned long> window_cardinal(Display* dpy, Window w, const char* name, Atom type) {
  // True means look up only: a name no client has interned gives None, so no window can carry that
  // property.
  const Atom prop = XInternAtom(dpy, name, True);
  if (prop == None) {
    return std::nullopt;
  }
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &count, &after, &raw);
  // Owned before the checks, so the early return frees it too.
  XPtr<unsigned char> data(raw);
  if (status != Success || !data || count != 1 || format != 32) {
    return std::nullopt;
  }
  // Xlib hands out format 32 items as unsigned long, even where that is 64 bits wide.
  return *reinterpret_cast<unsigned long*>(data.get());
}

}  // namespace

_XDisplay* open_display() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ignore_x_error); });
  // The native library's idle check and activity scan open theirs on two threads at once.
  std::lock_guard lock(base::displayConnectLock());
  return XOpenDisplay(nullptr);
}

std::optional<std::uint32_t> active_window_pid() {
  static KeptDisplay* const kept = new KeptDisplay;
  return kept->with([](Display* d) -> std::optional<std::uint32_t> {
    if (d == nullptr) {
      return std::nullopt;
    }
    const auto active = window_cardinal(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) {
      return std::nullopt;
    }
    const auto pid = window_cardinal(d, static_cast<Window>(*active), "_NET_WM_PID", XA_CARDINAL);
    if (!pid) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(*pid);
  });
}

}  // namespace tovrin::os::xlib
