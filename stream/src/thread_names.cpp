#include "stream/src/thread_names.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "base/named_thread.h"
#include "stream/src/log.h"

namespace tovrin::stream {

bool spawn_detached(std::string_view name, std::function<void()> body) {
  std::string full(name);
  try {
    std::thread thread([full, body = std::move(body)] {
      pthread_setname_np(pthread_self(), base::os_thread_name(full).c_str());
      try {
        body();
      } catch (const std::exception& e) {
        logger(target::kMain)->error("{} failed: {}", full, e.what());
      } catch (...) {
        logger(target::kMain)->error("{} failed", full);
      }
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tovrin::stream
