/*
 * Draws a BGRA test picture that depends on nothing but its size and the time step, so equal
 * arguments give equal pixels.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "stream/media/capture/captured_frame.h"

namespace tovrin::bench {

/// Screen-like content: a static UI of bands and text-like stripes, with a moving square and a
/// scrolling strip, so that every frame changes in part.
inline std::shared_ptr<stream_media::FrameBuffer> synthetic_picture(std::uint32_t w, std::uint32_t h, int t) {
  auto buf = stream_media::FrameBuffer::make(w, h);
  const std::uint32_t sq = h / 5;
  // The remainder keeps the whole square inside the picture, which needs w larger than h / 5. At
  // 1920x1080 the square is 216 wide, so t = 132 gives 1716 % 1704 = 12.
  const std::uint32_t sx = static_cast<std::uint32_t>(t * 13) % (w - sq);
  const std::uint32_t sy = static_cast<std::uint32_t>(t * 7) % (h - sq);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = buf->row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = row + 4 * x;
      // Rows of 14 lines in every 24, in the left third, with 12 px lit and 9 px not.
      const bool text = (y % 24 < 14) && ((x / 3 + y / 24) % 7 < 4) && x < w / 3;
      const bool strip = y > h - h / 8;
      const bool square = x >= sx && x < sx + sq && y >= sy && y < sy + sq;
      std::uint8_t b = static_cast<std::uint8_t>(40 + (y * 60) / h);
      std::uint8_t g = static_cast<std::uint8_t>(50 + (x * 80) / w);
      std::uint8_t r = 60;
      if (text) {
        b = g = r = 230;
      }
      if (strip) {
        const std::uint32_t u = x + static_cast<std::uint32_t>(t) * 9;
        b = static_cast<std::uint8_t>(u * 3);
        g = static_cast<std::uint8_t>(u * 5 + y);
        r = static_cast<std::uint8_t>(u ^ y);
      }
      // Tested last, so the square covers both strip and text.
      if (square) {
        b = 20;
        g = 200;
        r = 240;
      }
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return buf;
}

}  // namespace tovrin::bench
