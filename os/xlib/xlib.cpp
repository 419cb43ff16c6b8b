#include "os/xlib/xlib.h"

#include <mutex>

#include <X11/Xlib.h>

namespace tovrin::os::xlib {
namespace {

int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

_XDisplay* open_display() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ignore_x_error); });
  return XOpenDisplay(nullptr);
}

}  // namespace tovrin::os::xlib
