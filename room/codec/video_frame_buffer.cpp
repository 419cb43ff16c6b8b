/*
 * Holds planar 4:2:0 pictures and cuts and resizes them. CropAndScale works on the I420 form of
 * the source, forces the requested region inside it, and fills a new buffer plane by plane,
 * leaving the source untouched.
 */
#include "room/codec/video_frame_buffer.h"

#include <algorithm>

namespace tovrin::room {
namespace {

// Nearest-neighbour sampling without blending: shrinking 4 columns to 2 reads columns 0 and 2,
// stretching 2 to 4 reads 0, 0, 1, 1. The product is taken in 64 bits so large sizes do not
// overflow. Rows of dst are packed with no padding.
void scale_plane(const std::uint8_t* src, int src_stride, int src_x, int src_y, int crop_w, int crop_h,
                 std::uint8_t* dst, int dst_w, int dst_h) {
  for (int y = 0; y < dst_h; ++y) {
    const int sy = src_y + static_cast<int>(static_cast<std::int64_t>(y) * crop_h / std::max(dst_h, 1));
    for (int x = 0; x < dst_w; ++x) {
      const int sx = src_x + static_cast<int>(static_cast<std::int64_t>(x) * crop_w / std::max(dst_w, 1));
      dst[static_cast<std::size_t>(y) * dst_w + x] = src[static_cast<std::size_t>(sy) * src_stride + sx];
    }
  }
}

}  // namespace

std::shared_ptr<VideoFrameBuffer> VideoFrameBuffer::CropAndScale(int offset_x, int offset_y, int crop_width,
                                                                 int crop_height, int scaled_width, int scaled_height) {
  const auto src = ToI420();
  // Offsets are clamped first so the upper bounds for the crop cannot go negative. In a 640-wide
  // picture, offset 600 with crop 100 becomes a crop of 40.
  offset_x = std::clamp(offset_x, 0, src->width());
  offset_y = std::clamp(offset_y, 0, src->height());
  crop_width = std::clamp(crop_width, 0, src->width() - offset_x);
  crop_height = std::clamp(crop_height, 0, src->height() - offset_y);
  auto out = std::make_shared<I420Buffer>(std::max(scaled_width, 0), std::max(scaled_height, 0));
  // Nothing to sample from, so the planes stay zero-filled.
  if (crop_width == 0 || crop_height == 0) {
    return out;
  }
  scale_plane(src->y(), src->width(), offset_x, offset_y, crop_width, crop_height, out->y(), out->width(),
              out->height());
  const int cw = std::max(crop_width / 2, 1);
  const int ch = std::max(crop_height / 2, 1);
  scale_plane(src->u(), src->chroma_width(), offset_x / 2, offset_y / 2, cw, ch, out->u(), out->chroma_width(),
              out->chroma_height());
  scale_plane(src->v(), src->chroma_width(), offset_x / 2, offset_y / 2, cw, ch, out->v(), out->chroma_width(),
              out->chroma_height());
  return out;
}

// Sizes must not be negative. The chroma planes are sized from width_ and height_, which are
// declared first and so already set; 5x3 gives 3x2 chroma.
I420Buffer::I420Buffer(int width, int height)
    : width_(width),
      height_(height),
      y_(static_cast<std::size_t>(width) * height),
      u_(static_cast<std::size_t>(chroma_width()) * chroma_height()),
      v_(static_cast<std::size_t>(chroma_width()) * chroma_height()) {}

std::shared_ptr<I420Buffer> I420Buffer::create_black(int width, int height) {
  auto b = std::make_shared<I420Buffer>(std::max(width, 0), std::max(height, 0));
  std::fill(b->y_.begin(), b->y_.end(), std::uint8_t{16});
  std::fill(b->u_.begin(), b->u_.end(), std::uint8_t{128});
  std::fill(b->v_.begin(), b->v_.end(), std::uint8_t{128});
  return b;
}

// Returns this same buffer, not a copy, and needs it to be owned by a shared_ptr already.
std::shared_ptr<I420Buffer> I420Buffer::ToI420() {
  return std::static_pointer_cast<I420Buffer>(shared_from_this());
}

}  // namespace tovrin::room
