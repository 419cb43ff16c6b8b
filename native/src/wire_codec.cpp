/*
 * Writes and reads bridge values byte by byte, low byte first, so the result does not depend on
 * the machine's byte order. Strings and byte arrays are a 32-bit count followed by the raw
 * contents. Reads draw their bytes through one bounds check that advances the position, and
 * malformed input throws DecodeFailure; the check that the whole buffer was used comes last.
 */
#include "native/src/wire_codec.h"

#include <bit>
#include <limits>

#include "base/utf8.h"

namespace tovrin::native {

void Encoder::put(std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

void Encoder::f32(float v) {
  u32(std::bit_cast<std::uint32_t>(v));
}

void Encoder::text(std::string_view v) {
  count(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void Encoder::bytes(const Bytes& v) {
  count(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

const std::uint8_t* Decoder::need(std::size_t n) {
  // pos_ never exceeds length_, so the subtraction cannot wrap, whereas pos_ + n could. A failed
  // check leaves the position unmoved.
  if (n > length_ - pos_) {
    throw DecodeFailure("argument buffer too short: need " + std::to_string(n) + " bytes at " + std::to_string(pos_) +
                        " of " + std::to_string(length_));
  }
  const std::uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

std::uint64_t Decoder::get(int width) {
  const std::uint8_t* p = need(static_cast<std::size_t>(width));
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    // Widened before shifting, since a promoted 32-bit int cannot be shifted by 32 bits or more.
    v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

float Decoder::f32() {
  return std::bit_cast<float>(u32());
}

std::size_t Decoder::count() {
  std::int32_t n = i32();
  if (n < 0) {
    throw DecodeFailure("negative length " + std::to_string(n));
  }
  return static_cast<std::size_t>(n);
}

std::string Decoder::text() {
  std::size_t n = count();
  const std::uint8_t* p = need(n);
  std::string s(reinterpret_cast<const char*>(p), n);
  if (!base::is_valid_utf8(s)) {
    throw DecodeFailure("text is not valid UTF-8");
  }
  return s;
}

Bytes Decoder::bytes() {
  std::size_t n = count();
  const std::uint8_t* p = need(n);
  return Bytes(p, p + n);
}

std::int32_t Decoder::tag(std::int32_t variants, const char* type_name) {
  std::int32_t t = i32();
  if (t < 0 || t >= variants) {
    throw DecodeFailure(std::string("unknown ") + type_name + " tag " + std::to_string(t));
  }
  return t;
}

std::int64_t Decoder::stream_port() {
  std::string s = text();
  auto port = parse_port(s);
  if (!port) {
    throw DecodeFailure("stream sink is not a port number: \"" + s + "\"");
  }
  return *port;
}

void Decoder::finish(std::int64_t written) const {
  // The sign is tested first because -1 cast to unsigned would become a huge number.
  if (written < 0 || static_cast<std::uint64_t>(written) != pos_) {
    throw DecodeFailure("argument buffer has " + std::to_string(written) + " bytes written, the parameters use " +
                        std::to_string(pos_));
  }
}

std::optional<std::int64_t> parse_port(std::string_view text) {
  bool negative = false;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) {
    return std::nullopt;
  }
  // Accumulate as a negative number so that INT64_MIN parses too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    int digit = c - '0';
    // Division truncates toward zero. With v at -922337203685477580, a digit 8 gives exactly that
    // bound and passes, reaching INT64_MIN; a 9 gives a bound ending in 579 and is refused.
    if (v < (kMin + digit) / 10) {
      return std::nullopt;
    }
    v = v * 10 - digit;
  }
  if (!negative) {
    // An unsigned-looking 9223372036854775808 has no positive 64-bit form, and negating kMin would
    // overflow.
    if (v == kMin) {
      return std::nullopt;
    }
    v = -v;
  }
  return v;
}

}  // namespace tovrin::native
