/*
 * Turns pictures of sources into small PNG images, returned as base64 text. A captured picture is
 * checked, scaled, refused if it is one flat colour, and reordered from BGRX to RGB; a placeholder
 * is drawn directly in RGB, and both end in the same PNG encoder. Bad sizes and encoder errors
 * give an empty optional. Separately, a small group of detached threads takes target indexes from
 * a shared queue, calls the caller's grab for each and sends the results back over a channel until
 * a deadline.
 */
#include "stream/src/thumbnails.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>

#include <libyuv.h>
#include <spng.h>

#include "base/channel.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {

namespace {

constexpr std::uint32_t kBoxWidth = 240;
constexpr std::uint32_t kBoxHeight = 135;
// Upper limit for one capture_thumbnail call; fewer targets start fewer threads.
constexpr std::size_t kWorkers = 4;

constexpr std::uint8_t kPalette[8][3] = {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0},
                                         {192, 0, 192},   {192, 0, 0},   {0, 0, 192},   {52, 211, 153}};
constexpr std::uint8_t kFrame[3] = {14, 16, 19};
constexpr std::uint8_t kLine[3] = {240, 240, 240};

// Expects tightly packed rows, width * height * 3 bytes. The context is owned by the unique_ptr,
// so each early return frees it.
std::optional<std::string> encode_png_rgb(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgb) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) {
    return std::nullopt;
  }
  // Must come before the encode: it makes libspng collect the output in its own buffer, which
  // spng_get_png_buffer hands over below.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    return std::nullopt;
  }
  std::size_t length = 0;
  int error = 0;
  // The buffer now belongs to this function, so it is freed once the base64 copy exists.
  void* png = spng_get_png_buffer(ctx.get(), &length, &error);
  if (!png || error != 0) {
    return std::nullopt;
  }
  std::string text = base64_encode(std::string_view(static_cast<const char*>(png), length));
  std::free(png);
  return text;
}

}  // namespace

// Uses one scale for both sides, the smallest of the two box ratios and 1.0, so the aspect ratio
// holds. 1920x1080 gives 0.125 and 240x135; 1000x1000 gives min(0.24, 0.135) and 135x135; 100x50
// stays as it is.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) {
    return {1, 1};
  }
  const double scale =
      std::min({static_cast<double>(kBoxWidth) / width, static_cast<double>(kBoxHeight) / height, 1.0});
  // The lower clamp matters for extreme shapes: 10000x10 scales by 0.024, so the height of 0.24
  // rounds to 0 and is raised to 1.
  const auto side = [&](std::uint32_t v, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::clamp(std::round(v * scale), 1.0, static_cast<double>(limit)));
  };
  return {side(width, kBoxWidth), side(height, kBoxHeight)};
}

// Standard base64 with padding: "Man" becomes "TWFu", "Ma" becomes "TWE=" and "M" becomes "TQ==".
// Empty input gives an empty string.
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes. The
  // casts to uint8_t keep bytes from 0x80 up from being sign-extended into the other bits.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v =
        (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> encode_thumbnail(std::uint32_t width, std::uint32_t height,
                                            const std::vector<std::uint8_t>& bgrx) {
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (pixels == 0 || bgrx.size() != pixels * 4) {
    return std::nullopt;
  }
  // Compares B, G and R with the first pixel and stops at the first difference; the fourth byte is
  // ignored. A single pixel counts as uniform, so a 1x1 picture gives no thumbnail.
  bool uniform = true;
  for (std::size_t i = 1; i < pixels && uniform; ++i) {
    uniform = bgrx[i * 4] == bgrx[0] && bgrx[i * 4 + 1] == bgrx[1] && bgrx[i * 4 + 2] == bgrx[2];
  }
  if (uniform) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = bgrx[i * 4 + 2];
    rgb[i * 3 + 1] = bgrx[i * 4 + 1];
    rgb[i * 3 + 2] = bgrx[i * 4];
  }
  return encode_png_rgb(width, height, rgb);
}

std::optional<std::string> thumbnail_from_picture(std::uint32_t width, std::uint32_t height,
                                                  const std::vector<std::uint8_t>& bgrx) {
  // The side limit keeps the int arguments for libyuv, including the stride of width * 4, in
  // range; the size check keeps the scaler from reading past the buffer.
  if (width == 0 || height == 0 || bgrx.size() != static_cast<std::size_t>(width) * height * 4 || width > 32767 ||
      height > 32767) {
    return std::nullopt;
  }
  const auto [tw, th] = thumbnail_size(width, height);
  std::vector<std::uint8_t> small(static_cast<std::size_t>(tw) * th * 4);
  // libyuv's ARGB is B, G, R, A in memory: the X server's BGRX as it is.
  if (libyuv::ARGBScale(bgrx.data(), static_cast<int>(width * 4), static_cast<int>(width), static_cast<int>(height),
                        small.data(), static_cast<int>(tw * 4), static_cast<int>(tw), static_cast<int>(th),
                        libyuv::kFilterBox) != 0) {
    return std::nullopt;
  }
  // The uniform check runs on the scaled picture, so detail that the box filter averages away
  // entirely does not count.
  return encode_thumbnail(tw, th, small);
}

std::optional<std::string> placeholder_thumbnail(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  if (width == 0 || height == 0) {
    return std::nullopt;
  }
  const auto [tw, th] = thumbnail_size(width, height);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(tw) * th * 3);
  // The diagonal is where y / th equals x / tw, compared as y * tw against x * th to stay in
  // integers. For 240x135 the band is 480, so a row has line pixels up to 480 / 135, about 3.5, to
  // each side.
  const std::int64_t band = 2 * static_cast<std::int64_t>(std::max(tw, th));
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      const std::uint8_t* colour;
      // The frame is tested before the diagonal, so the corners keep the frame colour.
      if (x == 0 || y == 0 || x + 1 == tw || y + 1 == th) {
        colour = kFrame;
      } else if (std::llabs(static_cast<std::int64_t>(y) * tw - static_cast<std::int64_t>(x) * th) < band) {
        colour = kLine;
      } else {
        // x is below tw, so the bar number is 0 to 7. At a width of 240 each bar is 30 pixels: x =
        // 60 with seed 3 is bar 2 and takes palette entry 5.
        colour = kPalette[(static_cast<std::uint64_t>(x) * 8 / tw + seed) % 8];
      }
      std::copy(colour, colour + 3, rgb.begin() + (static_cast<std::size_t>(y) * tw + x) * 3);
    }
  }
  return encode_png_rgb(tw, th, rgb);
}

// Results keep the position of their target. An empty entry means that the grab gave nothing or
// that it did not arrive in time; the caller cannot tell which.
std::vector<std::optional<std::string>> capture_thumbnail(std::size_t count, const GrabThumbnail& grab,
                                                          std::chrono::milliseconds budget) {
  std::vector<std::optional<std::string>> results(count);
  if (count == 0) {
    return results;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  struct Jobs {
    std::mutex mutex;
    std::deque<std::size_t> queue;
  };
  // Shared ownership, because a worker still inside a grab may touch the queue after this function
  // has returned.
  auto jobs = std::make_shared<Jobs>();
  for (std::size_t i = 0; i < count; ++i) {
    jobs->queue.push_back(i);
  }
  using Result = std::pair<std::size_t, std::optional<std::string>>;
  auto [tx, rx] = base::channel<Result>();
  // The workers own a copy of the grab: a late worker may outlive this call.
  auto shared_grab = std::make_shared<GrabThumbnail>(grab);
  const std::size_t workers = std::min(count, kWorkers);
  for (std::size_t w = 0; w < workers; ++w) {
    const bool started = spawn_detached(thread_name::kThumbnail, [jobs, tx, shared_grab, deadline]() mutable {
      // The deadline is checked only between grabs; a grab that has begun is not interrupted.
      while (Clock::now() < deadline) {
        std::size_t index = 0;
        {
          // The lock covers only taking an index, so the grabs themselves run in parallel. Indexes
          // are taken in ascending order, which favours the first targets when the budget is
          // short.
          std::lock_guard lock(jobs->mutex);
          if (jobs->queue.empty()) {
            return;
          }
          index = jobs->queue.front();
          jobs->queue.pop_front();
        }
        auto thumbnail = (*shared_grab)(index);
        if (tx.send(Result{index, std::move(thumbnail)}) != base::SendStatus::Sent) {
          return;
        }
      }
    });
    // Workers already started still drain the whole queue, so a failed start costs speed rather
    // than targets.
    if (!started) {
      break;
    }
  }
  // Gives up this function's own sender. Only the workers' copies then keep the channel open, so
  // the loop below ends early once they are all gone instead of waiting for the deadline.
  tx.reset();
  for (std::size_t received = 0; received < count; ++received) {
    const auto now = Clock::now();
    if (now >= deadline) {
      break;
    }
    // The cast truncates, so 0.4 ms left would become a wait of 0; the added millisecond avoids
    // that and may overrun the deadline slightly.
    auto item = rx.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                            std::chrono::milliseconds(1));
    if (item.status != base::RecvStatus::Item) {
      break;  // the time ran out, or every worker has ended
    }
    results[item.item->first] = std::move(item.item->second);
  }
  return results;
}

}  // namespace tovrin::stream
