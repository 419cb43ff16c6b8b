/*
 * Keeps the display on between set(true) and set(false) through a backend. Repeated calls are
 * harmless, because active_ lets only changes through to the backend, and the destructor releases
 * what is still held.
 */
#include "stream/media/decode/display_awake.h"

#include <cstdlib>

#include "stream/media/decode/viewer_log.h"

namespace tovrin::stream_media {

// Only the exact text "1" turns this off; unlike TOVRIN_NO_HW_DECODE, spaces are not trimmed.
bool keep_display_awake(std::optional<std::string_view> no_keep_awake) {
  return !(no_keep_awake && *no_keep_awake == "1");
}

bool keep_display_awake() {
  const char* value = std::getenv("TOVRIN_NO_KEEP_AWAKE");
  return keep_display_awake(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

DisplayAwake::DisplayAwake(std::unique_ptr<os::awake::AwakeBackend> backend, std::string reason, bool enabled,
                           std::shared_ptr<spdlog::logger> log)
    : backend_(std::move(backend)),
      reason_(std::move(reason)),
      enabled_(enabled),
      log_(log ? std::move(log) : viewer_logger(kAwakeTarget)) {}

DisplayAwake::~DisplayAwake() {
  set(false);
}

void DisplayAwake::set(bool on) {
  if (on) {
    // enabled_ is checked only when switching on: if it is false, active_ never becomes true, so
    // the release path does nothing either.
    if (!enabled_ || active_) {
      return;
    }
    active_ = true;
    if (!backend_->set_execution_state()) {
      log_->warn("SetThreadExecutionState failed: the display may still turn off");
    }
    log_->info("display kept awake {}", reason_);
    return;
  }
  if (!active_) {
    return;
  }
  active_ = false;
  backend_->clear_execution_state();
  log_->info("display keep-awake released ({})", reason_);
}

}  // namespace tovrin::stream_media
