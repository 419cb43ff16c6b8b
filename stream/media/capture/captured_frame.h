#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tovrin::stream_media {

/// A BGRA picture in memory (B, G, R, X bytes per pixel), the Linux stand-in for a GPU texture.
struct FrameBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row
  std::vector<std::uint8_t> pixels;

  static std::shared_ptr<FrameBuffer> make(std::uint32_t width, std::uint32_t height) {
    auto b = std::make_shared<FrameBuffer>();
    b->width = width;
    b->height = height;
    b->stride = width * 4;
    b->pixels.assign(static_cast<std::size_t>(b->stride) * height, 0);
    return b;
  }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + static_cast<std::size_t>(y) * stride; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + static_cast<std::size_t>(y) * stride; }
};

/// One captured picture. `texture` is shared read-only and may be absent; `width` and `height`
/// are the content size, which can be smaller than the buffer.
struct CapturedFrame {
  std::shared_ptr<const FrameBuffer> texture;
  std::int64_t time_100ns = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// Written by the capture thread, read by the rate plan. Totals, never reset.
struct CaptureStats {
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> delay_total_us{0};
  std::atomic<std::uint64_t> delay_max_us{0};
};

/// Now on CLOCK_MONOTONIC in 100 ns units: the clock of every capture time.
std::int64_t qpc_now_100ns();

}  // namespace tovrin::stream_media
