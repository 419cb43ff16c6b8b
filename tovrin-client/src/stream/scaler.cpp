/*
 * Scales 32-bit BGRA pictures on the CPU with libyuv and converts them to I420. The scaler keeps a
 * ring of output buffers together with its current input and output sizes; both a resize and a
 * change in the incoming content size go through the same rebuild. Read-back is a separate step
 * that converts a frame, without scaling, into a buffer the caller keeps between calls.
 */
#include "tovrin-client/src/stream/scaler.h"

#include <libyuv/scale_argb.h>

#include <fmt/format.h>
#include <algorithm>

namespace tovrin::client {

namespace {

base::Error scaler_error(std::string message) {
  return base::make_error("scaler", std::move(message));
}

}  // namespace

base::Result<std::unique_ptr<GpuScaler>> GpuScaler::create(std::uint32_t in_width, std::uint32_t in_height,
                                                           std::uint32_t out_width, std::uint32_t out_height) {
  std::unique_ptr<GpuScaler> scaler(new GpuScaler());
  if (auto r = scaler->rebuild(in_width, in_height, out_width, out_height); !r) {
    return r.error();
  }
  return scaler;
}

// The zero check runs before any member changes, so a refused rebuild leaves the scaler working at
// its old sizes.
base::Result<void> GpuScaler::rebuild(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                                      std::uint32_t out_height) {
  if (in_width == 0 || in_height == 0 || out_width == 0 || out_height == 0) {
    return scaler_error(fmt::format("no scaler for {}x{} to {}x{}", in_width, in_height, out_width, out_height));
  }
  // The buffers depend only on the output size, so a new input size keeps them. Frames handed out
  // earlier keep their old buffers alive through their own references.
  if (out_width != out_width_ || out_height != out_height_) {
    for (auto& slot : ring_) {
      slot = FrameBuffer::make(out_width, out_height);
    }
  }
  in_width_ = in_width;
  in_height_ = in_height;
  out_width_ = out_width;
  out_height_ = out_height;
  next_slot_ = 0;
  return {};
}

base::Result<void> GpuScaler::resize(std::uint32_t out_width, std::uint32_t out_height) {
  if (out_width == out_width_ && out_height == out_height_) {
    return {};
  }
  return rebuild(in_width_, in_height_, out_width, out_height);
}

base::Result<CapturedFrame> GpuScaler::scale(const CapturedFrame& frame) {
  if (!frame.texture) {
    return scaler_error("the scaler needs a GPU texture");
  }
  // Only the content region is scaled: a buffer larger than the picture must not add borders.
  const std::uint32_t tw = std::min(frame.texture->width, frame.width ? frame.width : frame.texture->width);
  // A frame size of zero means the whole texture. A 1920x1088 texture with a frame height of 1080
  // gives th = 1080.
  const std::uint32_t th = std::min(frame.texture->height, frame.height ? frame.height : frame.texture->height);
  // Content already at the output size is passed on without a copy: the result shares the source
  // texture and uses no ring slot.
  if (tw == out_width_ && th == out_height_) {
    return CapturedFrame{frame.texture, frame.time_100ns, tw, th};
  }
  if (tw != in_width_ || th != in_height_) {
    if (auto r = rebuild(tw, th, out_width_, out_height_); !r) {
      return r.error();
    }
  }
  const std::size_t slot = next_slot_;
  next_slot_ = (slot + 1) % ring_.size();
  // A slot whose picture is still held elsewhere gets a fresh buffer rather than being drawn over.
  if (ring_[slot].use_count() > 1) {
    ring_[slot] = FrameBuffer::make(out_width_, out_height_);
  }
  FrameBuffer& out = *ring_[slot];
  const int rc =
      libyuv::ARGBScale(frame.texture->pixels.data(), static_cast<int>(frame.texture->stride), static_cast<int>(tw),
                        static_cast<int>(th), out.pixels.data(), static_cast<int>(out.stride),
                        static_cast<int>(out_width_), static_cast<int>(out_height_), libyuv::kFilterBilinear);
  if (rc != 0) {
    return scaler_error(fmt::format("ARGBScale: {}", rc));
  }
  // The returned frame shares the slot, which raises its use count; that is how a later pass round
  // the ring knows not to draw over it.
  return CapturedFrame{ring_[slot], frame.time_100ns, out_width_, out_height_};
}

// Writes w * h luma bytes, then the U plane, then the V plane, with no row padding. Both w and h
// must be even, and out must hold w * h * 3 / 2 bytes. A 4x2 picture puts Y at 0 to 7, U at 8 to 9
// and V at 10 to 11.
void bgra_to_i420_bt709(const std::uint8_t* bgra, std::size_t stride, std::uint32_t w, std::uint32_t h,
                        std::uint8_t* out) {
  // BT.709 limited range, 8-bit fixed point. The same matrix the viewer draws with.
  std::uint8_t* y_plane = out;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = bgra + y * stride;
    std::uint8_t* dst = y_plane + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const int b = src[4 * x];
      const int g = src[4 * x + 1];
      const int r = src[4 * x + 2];
      // The weights add up to 220 and 128 rounds the shift. White gives (220 * 255 + 128) >> 8 =
      // 219, plus 16 is 235; black gives 16.
      dst[x] = static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
    }
  }
  const std::uint32_t cw = w / 2;
  const std::uint32_t ch = h / 2;
  std::uint8_t* u_plane = out + static_cast<std::size_t>(w) * h;
  std::uint8_t* v_plane = u_plane + static_cast<std::size_t>(w) * h / 4;
  for (std::uint32_t j = 0; j < ch; ++j) {
    const std::uint8_t* r0 = bgra + (2 * j) * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* du = u_plane + static_cast<std::size_t>(j) * cw;
    std::uint8_t* dv = v_plane + static_cast<std::size_t>(j) * cw;
    for (std::uint32_t i = 0; i < cw; ++i) {
      const std::size_t a = 8 * static_cast<std::size_t>(i);
      // Each chroma sample averages a 2x2 block: two neighbouring pixels, 4 bytes apart, on two
      // rows.
      const int b = (r0[a] + r0[a + 4] + r1[a] + r1[a + 4]) >> 2;
      const int g = (r0[a + 1] + r0[a + 5] + r1[a + 1] + r1[a + 5]) >> 2;
      const int r = (r0[a + 2] + r0[a + 6] + r1[a + 2] + r1[a + 6]) >> 2;
      // Each row of weights sums to zero, so any grey lands on 128. Pure blue gives U = 112 + 128
      // = 240.
      du[i] = static_cast<std::uint8_t>(((-26 * r - 86 * g + 112 * b + 128) >> 8) + 128);
      dv[i] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
    }
  }
}

// Takes the top-left w by h pixels. The returned span points into read_back.buffer, so the next
// call with the same ReadBack overwrites or invalidates it.
base::Result<std::span<const std::uint8_t>> read_back_frame(ReadBack& read_back, const CapturedFrame& frame,
                                                            std::uint32_t tw, std::uint32_t th, std::uint32_t w,
                                                            std::uint32_t h) {
  if (w > tw || h > th) {
    return base::make_error("read_back", fmt::format("read-back of {}x{} from a {}x{} texture", w, h, tw, th));
  }
  if (!frame.texture || frame.texture->width < w || frame.texture->height < h) {
    return base::make_error("read_back", "the frame has no picture of that size");
  }
  const std::size_t size = static_cast<std::size_t>(w) * h * 3 / 2;
  read_back.buffer.resize(size, 128);
  bgra_to_i420_bt709(frame.texture->pixels.data(), frame.texture->stride, w, h, read_back.buffer.data());
  return std::span<const std::uint8_t>(read_back.buffer.data(), size);
}

}  // namespace tovrin::client
