// The window layer of the activity scan: EWMH lists of the window manager.

#include <algorithm>

#include "native/src/activity/activity.h"
#include "os/xlib/xlib.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tovrin::native::activity {
namespace {

std::vector<unsigned long> property(Display* d, Window w, const char* name, Atom type, long max = 4096) {
  std::vector<unsigned long> out;
  const Atom prop = XInternAtom(d, name, True);
  if (prop == None) {
    return out;
  }
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, max, False, type, &actual, &format, &count, &after, &data) == Success && data &&
      format == 32) {
    const auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + count);
  }
  if (data) {
    XFree(data);
  }
  return out;
}

std::string title_of(Display* d, Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 512, False, utf8, &actual, &format, &count, &after, &data) == Success &&
      data && format == 8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) {
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

bool has_atom(const std::vector<unsigned long>& list, Display* d, const char* name) {
  const Atom a = XInternAtom(d, name, True);
  return a != None && std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

std::vector<WindowInfo> scan_windows(std::optional<std::size_t>* foreground) {
  std::vector<WindowInfo> out;
  // Windows may vanish between the list and their properties: the opener makes that harmless.
  Display* d = os::xlib::open_display();
  if (!d) {
    return out;
  }
  const Window root = DefaultRootWindow(d);
  auto list = property(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (list.empty()) {
    list = property(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  } else {
    std::reverse(list.begin(), list.end());  // bottom to top → topmost first
  }
  const auto active = property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  XWindowAttributes ra;
  Rect monitor;
  if (XGetWindowAttributes(d, root, &ra)) {
    monitor = Rect{0, 0, ra.width, ra.height};
  }
  for (unsigned long id : list) {
    const Window w = static_cast<Window>(id);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) {
      continue;
    }
    WindowInfo info;
    const auto pid = property(d, w, "_NET_WM_PID", XA_CARDINAL, 1);
    info.pid = pid.empty() ? 0 : static_cast<std::uint32_t>(pid[0]);
    info.title = title_of(d, w);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    const auto frame = property(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    info.decorated = std::any_of(frame.begin(), frame.end(), [](unsigned long v) { return v > 0; });
    const long l = frame.size() == 4 ? static_cast<long>(frame[0]) : 0,
               r = frame.size() == 4 ? static_cast<long>(frame[1]) : 0;
    const long t = frame.size() == 4 ? static_cast<long>(frame[2]) : 0,
               b = frame.size() == 4 ? static_cast<long>(frame[3]) : 0;
    info.window = Rect{static_cast<std::int32_t>(x - l), static_cast<std::int32_t>(y - t),
                       static_cast<std::int32_t>(x + a.width + r), static_cast<std::int32_t>(y + a.height + b)};
    info.monitor = monitor;
    const auto state = property(d, w, "_NET_WM_STATE", XA_ATOM);
    info.minimised = has_atom(state, d, "_NET_WM_STATE_HIDDEN");
    info.visible = a.map_state == IsViewable || info.minimised;
    const auto type = property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    for (const char* tool : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                             "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_DESKTOP"}) {
      info.tool |= has_atom(type, d, tool);
    }
    if (!active.empty() && active[0] == id) {
      *foreground = out.size();
    }
    out.push_back(std::move(info));
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace tovrin::native::activity
