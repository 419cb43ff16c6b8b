/*
 * Appends fixed-width integers, lowest byte first, and raw text to the end of a byte buffer, so
 * fields land in the order of the calls.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "native/src/wire_codec.h"

namespace tovrin::native::voice {

// Little-endian writers for the Ogg, Opus and WAV headers.
inline void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

inline void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// Adds neither a length nor a terminator; callers write those themselves.
inline void put_text(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

}  // namespace tovrin::native::voice
