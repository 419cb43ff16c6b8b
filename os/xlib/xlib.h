#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

// Xlib is not included here: its macros (None, Bool, Status) clash with other headers.
struct _XDisplay;

namespace tovrin::os::xlib {

/// Opens a connection to the X display (nullptr without one). Before the first connection the
/// process's Xlib error handler becomes one that only ignores the error: a window can vanish
/// between a list of windows and a question about it, and Xlib's default handler answers that
/// BadWindow with exit(). Every Xlib user in the program opens its display through here.
_XDisplay* open_display();

/// One facility's connection to the X display, opened at its first use and kept for the rest of
/// the run: a connection costs a dozen round trips and the facilities ask every few seconds. The
/// calls run one at a time on it (they come from any of the native library's worker threads);
/// without a display each call tries to open it again.
class KeptDisplay {
 public:
  /// Runs `use(display)` under the facility's lock, with nullptr when no display opens.
  template <typename Use>
  auto with(Use&& use) {
    std::lock_guard lock(mutex_);
    if (display_ == nullptr) {
      display_ = open_display();
    }
    return use(display_);
  }

 private:
  std::mutex mutex_;
  _XDisplay* display_ = nullptr;  // never closed: a worker may still ask while the process ends
};

/// The process of the window manager's active window (_NET_ACTIVE_WINDOW, then its
/// _NET_WM_PID); none without a display, an active window or its pid.
std::optional<std::uint32_t> active_window_pid();

}  // namespace tovrin::os::xlib
