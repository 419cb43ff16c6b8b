#pragma once

#include <mutex>

namespace tovrin::base {

/// Held while a connection to the X display is opened, by every opener of the process (Xlib's
/// and xcb's): opening names the authority file in a buffer libXau shares across threads, and two
/// threads opening at once free it twice.
inline std::mutex& displayConnectLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace tovrin::base
