// The two calls that belong to no module: init_app and input_idle_millis.

#include <cstdlib>
#include <mutex>

#include "native/src/call_bodies.h"
#include "native/src/native_log.h"
#include "os/idle/idle.h"

namespace tovrin::native::calls {

void init_app() {
  // The process already runs other threads (the application's, the pool's): setenv would race
  // with their getenv. An unset switch turns backtraces on inside the library instead.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (std::getenv(kBacktraceSwitch) == nullptr) {
    install_failure_hook(true);
  } else {
    log(LogLevel::Debug, kLogBridge, "backtrace set-up skipped: the environment already sets it");
    install_failure_hook();
  }
}

// The X server counts the idle time itself, in milliseconds, without a tick counter to wrap.
std::optional<std::uint64_t> input_idle_millis() {
  return os::idle::input_idle_millis();
}

}  // namespace tovrin::native::calls
