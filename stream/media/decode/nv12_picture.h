#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"

namespace tovrin::stream_media {

/// Pictures larger than this on either side are refused before anything is allocated for them;
/// the size comes from the sender's stream.
inline constexpr std::uint32_t kMaxPictureSide = 8192;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// One decoded picture in memory: packed luma rows, then ceil(h/2) packed rows of interleaved U,V.
struct Nv12Picture {
  SharedBytes luma;
  SharedBytes chroma;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// One source plane: its bytes, its length and its row stride.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::size_t stride = 0;
};

bool picture_size_allowed(std::uint32_t width, std::uint32_t height);

/// Interleaves I420 chroma into NV12. A source row that would read past its plane stays zero.
/// Refuses an empty size or one above the side limit.
base::Result<Nv12Picture> i420_to_nv12(std::uint32_t width, std::uint32_t height, PlaneView y, PlaneView u,
                                       PlaneView v);

/// Copies an NV12 buffer with a row stride (chroma after `plane_rows` luma rows) into packed planes.
base::Result<Nv12Picture> check_nv12_layout(const std::uint8_t* data, std::size_t length, std::size_t stride,
                                            std::size_t plane_rows, std::uint32_t width, std::uint32_t height);

}  // namespace tovrin::stream_media
