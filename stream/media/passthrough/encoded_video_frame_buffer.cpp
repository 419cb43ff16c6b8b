/*
 * Carries an encoded access unit through interfaces made for pixel buffers. Keyframe requests and
 * rate targets travel the other way, from whoever holds the buffer back to its producer, through
 * state shared by pointer.
 */
#include "stream/media/passthrough/encoded_video_frame_buffer.h"

#include <spdlog/spdlog.h>

namespace tovrin::stream_media {

// A later store replaces an earlier one that was not taken yet: 2 Mbps followed by 1 Mbps is seen
// as 1 Mbps only.
void EncodedRateControlState::store(std::uint64_t target_bps, double framerate) {
  std::lock_guard lock(mutex_);
  framerate_ = framerate;
  pending_ = true;
  target_bps_ = target_bps;
}

RateUpdate EncodedRateControlState::take_rate_update() {
  // Reading and resetting happen under one lock; otherwise a store falling between them would be
  // wiped unseen.
  std::lock_guard lock(mutex_);
  RateUpdate out{pending_, target_bps_, framerate_};
  pending_ = false;
  target_bps_ = 0;
  framerate_ = 0;
  return out;
}

EncodedVideoFrameBuffer::EncodedVideoFrameBuffer(int width, int height, EncodedCodecKind codec,
                                                 EncodedFrameType frame_type, room::EncodedData bytes,
                                                 std::shared_ptr<KeyframeFlag> keyframe_flag,
                                                 std::shared_ptr<EncodedRateControlState> rate_state)
    : width_(width),
      height_(height),
      codec_(codec),
      frame_type_(frame_type),
      bytes_(std::move(bytes)),
      keyframe_flag_(std::move(keyframe_flag)),
      rate_state_(std::move(rate_state)) {}

std::shared_ptr<room::I420Buffer> EncodedVideoFrameBuffer::ToI420() {
  // Once per process: a viewer that falls back to pixels would otherwise log every frame.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    spdlog::warn("EncodedVideoFrameBuffer::ToI420 cannot decode an encoded access unit; returning black frames");
  }
  return room::I420Buffer::create_black(width_, height_);
}

std::shared_ptr<room::VideoFrameBuffer> EncodedVideoFrameBuffer::CropAndScale(int, int, int, int, int, int) {
  spdlog::warn("EncodedVideoFrameBuffer::CropAndScale is unsupported; returning the frame unscaled");
  // shared_from_this needs the buffer to be owned by a std::shared_ptr already, so create it with
  // std::make_shared.
  return shared_from_this();
}

void EncodedVideoFrameBuffer::request_keyframe() const {
  // The flag is optional; without one the request has no effect.
  if (keyframe_flag_) {
    keyframe_flag_->store(true);
  }
}

void EncodedVideoFrameBuffer::store_rate_update(std::uint64_t target_bps, double framerate) const {
  if (rate_state_) {
    rate_state_->store(target_bps, framerate);
  }
}

EncodedVideoFrameBuffer* as_encoded_buffer(room::VideoFrameBuffer* buffer) {
  if (buffer == nullptr || buffer->type() != room::VideoFrameBuffer::Type::Native) {
    return nullptr;
  }
  // Other classes can report Native too, so the type alone does not allow a static_cast. The
  // result owns nothing and is valid only while the caller's buffer lives.
  return dynamic_cast<EncodedVideoFrameBuffer*>(buffer);
}

EncodedVideoFrameBuffer* as_encoded_buffer(const std::shared_ptr<room::VideoFrameBuffer>& buffer) {
  return as_encoded_buffer(buffer.get());
}

}  // namespace tovrin::stream_media
