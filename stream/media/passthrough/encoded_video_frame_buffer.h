#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "room/codec/video_codec_types.h"
#include "room/codec/video_frame_buffer.h"

namespace tovrin::stream_media {

enum class EncodedCodecKind : std::int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

enum class EncodedFrameType : std::int32_t { Key = 0, Delta = 1 };

struct RateUpdate {
  bool pending = false;
  std::uint64_t target_bps = 0;
  double framerate = 0;
  bool operator==(const RateUpdate&) const = default;
};

/// The newest rate targets of one video source, shared by every buffer it makes: stored on the
/// engine's encoder queue, taken by the sender's thread.
class EncodedRateControlState {
 public:
  void store(std::uint64_t target_bps, double framerate);
  /// The values since the last take, then false, 0 and 0.0.
  RateUpdate take_rate_update();

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::uint64_t target_bps_ = 0;
  double framerate_ = 0;
};

using KeyframeFlag = std::atomic<bool>;

/// A frame buffer whose content is one encoded access unit instead of pixels: the program's own
/// encoded units go through the room's media engine in it, and received units come up in it.
class EncodedVideoFrameBuffer final : public room::VideoFrameBuffer {
 public:
  EncodedVideoFrameBuffer(int width, int height, EncodedCodecKind codec, EncodedFrameType frame_type,
                          room::EncodedData bytes, std::shared_ptr<KeyframeFlag> keyframe_flag,
                          std::shared_ptr<EncodedRateControlState> rate_state);

  Type type() const override { return Type::Native; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  /// A black picture of the buffer's size: the unit cannot be decoded here.
  std::shared_ptr<room::I420Buffer> ToI420() override;
  /// The same buffer, unscaled.
  std::shared_ptr<room::VideoFrameBuffer> CropAndScale(int offset_x, int offset_y, int crop_width, int crop_height,
                                                       int scaled_width, int scaled_height) override;

  /// Raises the shared key-frame flag, when there is one.
  void request_keyframe() const;
  /// Hands new rate targets to the producer, when it shares a rate state.
  void store_rate_update(std::uint64_t target_bps, double framerate) const;

  EncodedCodecKind codec_kind() const { return codec_; }
  EncodedFrameType frame_type() const { return frame_type_; }
  bool is_keyframe() const { return frame_type_ == EncodedFrameType::Key; }
  const room::EncodedData& bytes() const { return bytes_; }
  std::uint64_t source_id() const { return source_id_; }
  std::uint64_t frame_id() const { return frame_id_; }
  const std::shared_ptr<KeyframeFlag>& keyframe_flag() const { return keyframe_flag_; }

  /// Set by the producer right after construction, before the buffer is handed on.
  void stamp(std::uint64_t source_id, std::uint64_t frame_id) {
    source_id_ = source_id;
    frame_id_ = frame_id;
  }

 private:
  int width_;
  int height_;
  EncodedCodecKind codec_;
  EncodedFrameType frame_type_;
  room::EncodedData bytes_;
  std::shared_ptr<KeyframeFlag> keyframe_flag_;
  std::shared_ptr<EncodedRateControlState> rate_state_;
  std::uint64_t source_id_ = 0;
  std::uint64_t frame_id_ = 0;
};

/// The encoded buffer behind a frame buffer; null for null, for non-native buffers and for native
/// buffers of any other class.
EncodedVideoFrameBuffer* as_encoded_buffer(const std::shared_ptr<room::VideoFrameBuffer>& buffer);
EncodedVideoFrameBuffer* as_encoded_buffer(room::VideoFrameBuffer* buffer);

}  // namespace tovrin::stream_media
