/*
 * Reads the monotonic clock as 100 ns ticks, or 0 when the clock cannot be read.
 */
#include "stream/media/capture/captured_frame.h"

#include <ctime>

namespace tovrin::stream_media {

std::int64_t qpc_now_100ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return 0;
  }
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

}  // namespace tovrin::stream_media
