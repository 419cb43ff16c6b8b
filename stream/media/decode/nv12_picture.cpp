/*
 * Copies decoder output with padded rows into packed NV12 pictures. i420_to_nv12 weaves separate U
 * and V planes together and tolerates short ones, while check_nv12_layout takes a single NV12
 * buffer and refuses it when it is too short. Both check the size before allocating, and the new
 * buffers are shared as read-only bytes, so a picture does not depend on the source memory.
 */
#include "stream/media/decode/nv12_picture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace tovrin::stream_media {

namespace {

base::Error picture_error(std::string text) {
  return base::make_error("picture", std::move(text));
}

std::optional<base::Error> size_refusal(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) {
    return picture_error(fmt::format("picture of {}x{} has no pixels", width, height));
  }
  if (!picture_size_allowed(width, height)) {
    return picture_error(
        fmt::format("picture of {}x{} is above {}x{}", width, height, kMaxPictureSide, kMaxPictureSide));
  }
  return std::nullopt;
}

}  // namespace

bool picture_size_allowed(std::uint32_t width, std::uint32_t height) {
  // Zero passes; callers that need pixels test for it separately.
  return width <= kMaxPictureSide && height <= kMaxPictureSide;
}

base::Result<Nv12Picture> i420_to_nv12(std::uint32_t width, std::uint32_t height, PlaneView y, PlaneView u,
                                       PlaneView v) {
  if (auto refused = size_refusal(width, height)) {
    return *refused;
  }
  const std::size_t w = width;
  const std::size_t h = height;
  // Chroma is halved rounding up. A 5x3 picture has 3x2 chroma samples: 15 luma bytes and 12
  // chroma bytes.
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (h + 1) / 2;
  auto luma = std::make_shared<std::vector<std::uint8_t>>(w * h, 0);
  auto chroma = std::make_shared<std::vector<std::uint8_t>>(ch * cw * 2, 0);
  for (std::size_t r = 0; r < h; ++r) {
    const std::size_t at = r * y.stride;
    // A row needs only w bytes, not a full stride, so a last row without padding is still copied.
    if (y.data == nullptr || at + w > y.length) {
      continue;
    }
    std::memcpy(luma->data() + r * w, y.data + at, w);
  }
  for (std::size_t j = 0; j < ch; ++j) {
    const std::size_t at_u = j * u.stride;
    const std::size_t at_v = j * v.stride;
    // A row missing from either plane leaves both U and V of that row at zero.
    if (u.data == nullptr || v.data == nullptr || at_u + cw > u.length || at_v + cw > v.length) {
      continue;
    }
    std::uint8_t* out = chroma->data() + j * cw * 2;
    for (std::size_t i = 0; i < cw; ++i) {
      out[2 * i] = u.data[at_u + i];
      out[2 * i + 1] = v.data[at_v + i];
    }
  }
  return Nv12Picture{std::move(luma), std::move(chroma), width, height};
}

base::Result<Nv12Picture> check_nv12_layout(const std::uint8_t* data, std::size_t length, std::size_t stride,
                                            std::size_t plane_rows, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) {
    return picture_error("empty NV12 picture");
  }
  if (!picture_size_allowed(width, height)) {
    // The dereference holds because size_refusal returns an error for every size that
    // picture_size_allowed rejects.
    return *size_refusal(width, height);
  }
  const std::size_t w = width;
  const std::size_t h = height;
  // One U,V pair per two pixels, rounded up: width 5 needs 6 bytes, which is why stride is
  // compared with row_bytes as well as w.
  const std::size_t row_bytes = 2 * ((w + 1) / 2);
  const std::size_t ch = (h + 1) / 2;
  std::size_t needed = 0;
  // The last chroma row counts without its padding. For 1920x1080 at stride 2048 with 1080 plane
  // rows this is 2048 * 1619 + 1920 = 3317632 bytes. ch is at least 1, so the subtraction cannot
  // wrap.
  if (__builtin_mul_overflow(stride, plane_rows + ch - 1, &needed) ||
      __builtin_add_overflow(needed, row_bytes, &needed)) {
    return picture_error("NV12 size overflows");
  }
  if (data == nullptr || plane_rows < h || stride < w || stride < row_bytes || length < needed) {
    return picture_error(fmt::format("NV12 buffer of {} bytes is short for {}×{} at stride {}", length, w, h, stride));
  }
  auto luma = std::make_shared<std::vector<std::uint8_t>>(w * h);
  auto chroma = std::make_shared<std::vector<std::uint8_t>>(ch * row_bytes);
  for (std::size_t r = 0; r < h; ++r) {
    std::memcpy(luma->data() + r * w, data + r * stride, w);
  }
  // Chroma follows all plane_rows, which may be more than the visible height.
  const std::uint8_t* uv = data + plane_rows * stride;
  for (std::size_t j = 0; j < ch; ++j) {
    std::memcpy(chroma->data() + j * row_bytes, uv + j * stride, row_bytes);
  }
  return Nv12Picture{std::move(luma), std::move(chroma), width, height};
}

}  // namespace tovrin::stream_media
