#pragma once

#include <cstdint>
#include <optional>

#include "stream/media/encode/access_units.h"

namespace tovrin::stream_media {

/// Most-significant-bit-first reader over an AV1 payload. Bits read before a failure stay read.
class Av1BitReader {
 public:
  explicit Av1BitReader(ByteView bytes) : bytes_(bytes) {}

  /// n up to 32; read(0) is 0.
  std::optional<std::uint32_t> read(unsigned n) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) {
        return std::nullopt;
      }
      const unsigned bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
      value = (value << 1) | bit;
      ++pos_;
    }
    return value;
  }
  bool skip(unsigned n) { return read_wide(n); }
  /// Leading zeros up to a 1, then as many bits again; 32 zeros fail.
  bool skip_uvlc() {
    unsigned zeros = 0;
    while (true) {
      auto bit = read(1);
      if (!bit) {
        return false;
      }
      if (*bit == 1) {
        break;
      }
      if (++zeros >= 32) {
        return false;
      }
    }
    return skip(zeros);
  }
  std::uint64_t position() const { return pos_; }

 private:
  bool read_wide(unsigned n) {
    while (n > 0) {
      const unsigned chunk = n > 32 ? 32 : n;
      if (!read(chunk)) {
        return false;
      }
      n -= chunk;
    }
    return true;
  }
  ByteView bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace tovrin::stream_media
