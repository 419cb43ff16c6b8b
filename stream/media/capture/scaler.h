#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "stream/media/capture/captured_frame.h"

namespace tovrin::stream_media {

/// Shrinks BGRA pictures into a ring of three output buffers. The name stays from the GPU
/// design; here libyuv does the work on the CPU with a bilinear filter.
class GpuScaler {
 public:
  static base::Result<std::unique_ptr<GpuScaler>> create(std::uint32_t in_width, std::uint32_t in_height,
                                                         std::uint32_t out_width, std::uint32_t out_height);

  /// The picture at the output size. A picture already at that size passes through untouched.
  base::Result<CapturedFrame> scale(const CapturedFrame& frame);
  base::Result<void> resize(std::uint32_t out_width, std::uint32_t out_height);
  base::Result<void> rebuild(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                             std::uint32_t out_height);

  std::uint32_t output_width() const { return out_width_; }
  std::uint32_t output_height() const { return out_height_; }
  std::uint32_t input_width() const { return in_width_; }
  std::uint32_t input_height() const { return in_height_; }
  std::size_t next_slot() const { return next_slot_; }

 private:
  GpuScaler() = default;
  std::array<std::shared_ptr<FrameBuffer>, 3> ring_;
  std::uint32_t in_width_ = 0;
  std::uint32_t in_height_ = 0;
  std::uint32_t out_width_ = 0;
  std::uint32_t out_height_ = 0;
  std::size_t next_slot_ = 0;
};

/// The CPU copy a software encoder converts into; reused across frames.
struct ReadBack {
  std::vector<std::uint8_t> buffer;
};

/// The top-left w x h of the frame as I420 (Y, then U, then V; strides w, w/2, w/2), BT.709
/// limited range. Valid until the next call on the same ReadBack.
base::Result<std::span<const std::uint8_t>> read_back_frame(ReadBack& read_back, const CapturedFrame& frame,
                                                            std::uint32_t tw, std::uint32_t th, std::uint32_t w,
                                                            std::uint32_t h);

/// The conversion itself, for any BGRA rows.
void bgra_to_i420_bt709(const std::uint8_t* bgra, std::size_t stride, std::uint32_t w, std::uint32_t h,
                        std::uint8_t* out);

}  // namespace tovrin::stream_media
