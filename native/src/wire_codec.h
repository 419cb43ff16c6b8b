#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::native {

using Bytes = std::vector<std::uint8_t>;

/// A malformed argument buffer. The bridge turns it into a failure message (action 3).
class DecodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Little-endian, untagged, unpadded writer of bridge values. Encoding cannot fail.
class Encoder {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { put(v, 2); }
  void i16(std::int16_t v) { put(static_cast<std::uint16_t>(v), 2); }
  void i32(std::int32_t v) { put(static_cast<std::uint32_t>(v), 4); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void f32(float v);
  void count(std::size_t n) { u32(static_cast<std::uint32_t>(n)); }
  void text(std::string_view v);
  void bytes(const Bytes& v);

  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void put(std::uint64_t v, int width);
  Bytes out_;
};

/// Strict reader of one argument buffer: every read is bounds-checked, nothing is skipped or
/// defaulted, and `finish` insists that the whole written length was used.
class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t length) : data_(data), length_(data ? length : 0) {}

  std::uint8_t u8() { return need(1)[0]; }
  bool boolean() { return u8() != 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(get(4))); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  float f32();
  /// Counts travel unsigned but are read signed; a negative one is malformed.
  std::size_t count();
  std::string text();
  Bytes bytes();
  bool option_flag() { return u8() != 0; }
  /// An enumeration tag, checked against the number of variants.
  std::int32_t tag(std::int32_t variants, const char* type_name);
  /// A stream sink: the decimal text of a signed 64-bit reply port.
  std::int64_t stream_port();

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return length_ - pos_; }
  /// The reading position must equal the number of bytes the caller wrote.
  void finish(std::int64_t written) const;

 private:
  const std::uint8_t* need(std::size_t n);
  std::uint64_t get(int width);
  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t pos_ = 0;
};

/// Parses "[+-]digits" into a signed 64-bit number; anything else (empty, sign alone, trailing
/// letters, overflow) is none.
std::optional<std::int64_t> parse_port(std::string_view text);

}  // namespace tovrin::native
