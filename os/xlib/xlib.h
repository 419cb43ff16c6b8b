#pragma once

#include <cstdint>
#include <optional>

// Xlib is not included here: its macros (None, Bool, Status) clash with other headers.
struct _XDisplay;

namespace tovrin::os::xlib {

/// Opens a connection to the X display (nullptr without one). Before the first connection the
/// process's Xlib error handler becomes one that only ignores the error: a window can vanish
/// between a list of windows and a question about it, and Xlib's default handler answers that
/// BadWindow with exit(). Every Xlib user in the program opens its display through here.
_XDisplay* open_display();

/// The process of the window manager's active window (_NET_ACTIVE_WINDOW, then its
/// _NET_WM_PID); none without a display, an active window or its pid.
std::optional<std::uint32_t> active_window_pid();

}  // namespace tovrin::os::xlib
