/*
 * Starts a named detached thread and turns the std::system_error of a failed start into false, so
 * the caller can carry on.
 */
#include "stream/src/thread_names.h"

#include <string>
#include <system_error>

#include "base/named_thread.h"

namespace tovrin::stream {

bool spawn_detached(std::string_view name, std::function<void()> body) {
  try {
    base::spawn_detached(std::string(name), std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tovrin::stream
