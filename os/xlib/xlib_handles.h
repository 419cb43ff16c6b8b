#pragma once

#include <memory>

#include "os/xlib/xlib.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>

namespace tovrin::os::xlib {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
/// A display connection, closed when it goes.
using DisplayHandle = std::unique_ptr<Display, DisplayClose>;

/// open_display() with an owner.
inline DisplayHandle open_display_handle() {
  return DisplayHandle(open_display());
}

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};
/// Memory that Xlib hands out and XFree releases (property data, names, info records).
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

}  // namespace tovrin::os::xlib
