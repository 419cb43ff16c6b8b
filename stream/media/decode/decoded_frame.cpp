/*
 * Passes the newest decoded picture between threads through one place guarded by a mutex: put
 * overwrites it, take empties it and peek leaves it filled.
 */
#include "stream/media/decode/decoded_frame.h"

#include <fmt/format.h>

namespace tovrin::stream_media {

std::string to_string(const DecodedFrame& frame) {
  return fmt::format("DecodedFrame {{ width: {}, height: {}, generation: {}, nv12: {} }}", frame.width, frame.height,
                     frame.generation, frame.picture.luma != nullptr && frame.picture.chroma != nullptr);
}

void LatestFrameSlot::put(std::shared_ptr<const DecodedFrame> frame) {
  // Declared before the lock and so destroyed after it: if this was the last owner, the replaced
  // picture is freed outside the mutex.
  std::shared_ptr<const DecodedFrame> old;
  std::lock_guard lock(mutex_);
  old.swap(frame_);
  frame_ = std::move(frame);
}

std::shared_ptr<const DecodedFrame> LatestFrameSlot::take() {
  std::lock_guard lock(mutex_);
  return std::move(frame_);
}

std::shared_ptr<const DecodedFrame> LatestFrameSlot::peek() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

}  // namespace tovrin::stream_media
