/*
 * Keeps one process-wide count of running lookups per kind, which run_device_lookup raises and
 * lowers against its limit, and bounds the wait for a thread, taking one not running as ended.
 */
#include "native/src/audio/lookup.h"

namespace tovrin::native::audio {

std::atomic<int>& default_device_lookups() {
  static std::atomic<int> n{0};
  return n;
}
std::atomic<int>& endpoint_lookups() {
  static std::atomic<int> n{0};
  return n;
}
std::atomic<int>& session_lookups() {
  static std::atomic<int> n{0};
  return n;
}
std::atomic<int>& test_tone_lookups() {
  static std::atomic<int> n{0};
  return n;
}

bool wait_thread_with_deadline(base::NamedThread& thread, std::chrono::milliseconds limit) {
  if (!thread.running()) {
    return true;
  }
  return thread.join_for(limit);
}

}  // namespace tovrin::native::audio
