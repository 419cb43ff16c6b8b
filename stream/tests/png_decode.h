/*
 * Decodes base64 text by hand into PNG bytes, then lets libspng turn them into RGB8, so tests can
 * compare single pixels. A character outside the alphabet, an unreadable header or a failed decode
 * gives nullopt.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <spng.h>

// Test helper: base64 text of a PNG to RGB8 pixels.
struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t color_type = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    // Rows follow one another without padding: in a picture 4 wide, (3, 2) starts at byte (2 * 4 +
    // 3) * 3 = 33. The caller keeps x and y inside the picture.
    return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  }
};

inline std::optional<DecodedPng> decode_png_base64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    const auto index = kAlphabet.find(c);
    if (index == std::string::npos) {
      return std::nullopt;
    }
    // Four characters give three bytes: `bits` goes 6, 12 to 4, 10 to 2, 8 to 0. Bits already used
    // stay above and are cut off by the cast to a byte.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  DecodedPng png;
  if (spng_get_ihdr(ctx, &ihdr) != 0 || spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) != 0) {
    spng_ctx_free(ctx);
    return std::nullopt;
  }
  png.width = ihdr.width;
  png.height = ihdr.height;
  // This is the type stored in the file; `rgb` holds three bytes a pixel whatever it says.
  png.color_type = ihdr.color_type;
  png.rgb.resize(size);
  const int rc = spng_decode_image(ctx, png.rgb.data(), size, SPNG_FMT_RGB8, 0);
  spng_ctx_free(ctx);
  if (rc != 0) {
    return std::nullopt;
  }
  return png;
}
