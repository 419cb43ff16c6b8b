/*
 * Builds minimal AV1 OBUs byte by byte, which cat joins in order into access units for the tests.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace tovrin::stream_media::testing {

using Bytes = std::vector<std::uint8_t>;

// A sequence header OBU (reduced still-picture form) giving the maximum frame size.
inline Bytes av1_sequence_header(std::uint32_t width, std::uint32_t height) {
  std::vector<bool> bits;
  // Appends the low n bits of value, highest bit first, as AV1 headers are read.
  auto put = [&](std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      bits.push_back(((value >> i) & 1u) != 0);
    }
  };
  put(0, 3);  // profile
  put(1, 1);  // still picture
  put(1, 1);  // reduced header
  put(0, 5);  // level
  // Field widths are stored minus one, so 15 announces the 16-bit sizes below.
  put(15, 4);
  put(15, 4);
  put(width - 1, 16);
  put(height - 1, 16);
  // Rounds up to whole bytes: the 50 bits written above take 7 bytes, leaving 6 zero bits at the
  // end.
  Bytes payload((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) {
      payload[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    }
  }
  Bytes obu{0x0A, static_cast<std::uint8_t>(payload.size())};
  obu.insert(obu.end(), payload.begin(), payload.end());
  return obu;
}

inline Bytes av1_temporal_delimiter() {
  return {0x12, 0x00};
}
inline Bytes av1_frame(std::uint8_t tag) {
  return {0x32, 0x02, tag, 0x00};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace tovrin::stream_media::testing
