#include "stream/src/watch/raw_mouse.h"

#include <algorithm>

namespace tovrin::stream {

void RawMouseSums::add(std::int64_t dx, std::int64_t dy, bool taking) {
  if (dx == 0 && dy == 0) {
    return;
  }
  if (!taking) {
    clear();
    return;
  }
  dx_ += dx;
  dy_ += dy;
}

std::optional<std::pair<std::int16_t, std::int16_t>> RawMouseSums::deliver(Clock::time_point now) {
  if (empty() || (last_ && now - *last_ < kSpacing)) {
    return std::nullopt;
  }
  const auto cx = static_cast<std::int16_t>(std::clamp<std::int64_t>(dx_, -32768, 32767));
  const auto cy = static_cast<std::int16_t>(std::clamp<std::int64_t>(dy_, -32768, 32767));
  dx_ -= cx;
  dy_ -= cy;
  last_ = now;
  return std::pair{cx, cy};
}

std::optional<std::chrono::milliseconds> RawMouseSums::wait(Clock::time_point now) const {
  if (empty()) {
    return std::nullopt;
  }
  if (!last_) {
    return std::chrono::milliseconds(1);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*last_ + kSpacing - now);
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace tovrin::stream
