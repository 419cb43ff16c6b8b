/*
 * Draws a deterministic BGRA test picture, so the same size and t give the same pixels.
 */
#pragma once

#include <cstdint>

#include "stream/media/capture/captured_frame.h"

namespace tovrin::stream_media::testing {

/// A moving test picture: diagonal colour bands and a bright square that travels with `t`.
inline CapturedFrame moving_pattern(std::uint32_t w, std::uint32_t h, int t, std::int64_t time_100ns) {
  auto buf = FrameBuffer::make(w, h);
  // Both w and h must be larger than sq, since the remainders below divide by the difference. At
  // 64x48, sq is 12 and sx stays in 0 to 51: t = 20 gives 60 % 52 = 8.
  const std::uint32_t sq = std::max(4u, h / 4);
  const std::uint32_t sx = static_cast<std::uint32_t>(t * 3) % (w - sq);
  const std::uint32_t sy = static_cast<std::uint32_t>(t * 2) % (h - sq);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = buf->row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool in_square = x >= sx && x < sx + sq && y >= sy && y < sy + sq;
      const std::uint32_t band = (x + y) / 8;
      // The casts wrap at 256, which keeps neighbouring bands clearly different.
      row[4 * x] = in_square ? 240 : static_cast<std::uint8_t>(band * 37);
      row[4 * x + 1] = in_square ? 240 : static_cast<std::uint8_t>(band * 71 + y);
      row[4 * x + 2] = in_square ? 240 : static_cast<std::uint8_t>(band * 13 + x);
      row[4 * x + 3] = 255;
    }
  }
  return CapturedFrame{buf, time_100ns, w, h};
}

}  // namespace tovrin::stream_media::testing
