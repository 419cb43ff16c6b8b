/*
 * Finds or creates a named spdlog logger; the lock joins lookup and registration, since spdlog
 * throws when a name is registered twice.
 */
#include "stream/media/decode/viewer_log.h"

#include <mutex>
#include <string>

namespace tovrin::stream_media {

std::shared_ptr<spdlog::logger> viewer_logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto found = spdlog::get(name)) {
    return found;
  }
  auto made = spdlog::default_logger()->clone(name);
  spdlog::register_logger(made);
  return made;
}

}  // namespace tovrin::stream_media
