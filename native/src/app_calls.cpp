// The two calls that belong to no module: init_app and input_idle_millis.

#include <cstdlib>
#include <mutex>

#include "native/src/call_bodies.h"
#include "native/src/native_log.h"

namespace tovrin::native::calls {

void init_app() {
  // An asynchronous call may run on several pool threads at once; the environment is not safe
  // for concurrent setenv/getenv.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (std::getenv(kBacktraceSwitch) == nullptr) {
    ::setenv(kBacktraceSwitch, "1", 0);
  } else {
    log(LogLevel::Debug, kLogBridge, "backtrace set-up skipped: the environment already sets it");
  }
  install_failure_hook();
}

// The session's last-input time comes from the OS layer's idle facility, which this library
// does not have yet.
std::optional<std::uint64_t> input_idle_millis() {
  not_available("input_idle_millis");
}

}  // namespace tovrin::native::calls
