/*
 * Holds the non-template half of the record codec: strict readers for single JSON values, text and
 * hash helpers, and the parser for outside text. The readers throw TypeFailure with an empty path,
 * and rethrowIn adds one step per level as the failure moves outwards. parseText instead returns
 * its errors as values.
 */
#include "app/proto/json_codec.h"

#include "app/proto/json_reader.h"
#include "app/proto/record_codec.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tovrin::app::proto_detail {

// Builds the path from the inside out: "kind" with step "[3]" becomes "[3].kind", and with step
// "channels" then "channels[3].kind". No dot goes before a bracket.
void rethrowIn(const TypeFailure& inner, std::string_view step) {
  std::string path(step);
  if (!inner.path.empty()) {
    if (inner.path.front() != '[') {
      path += '.';
    }
    path += inner.path;
  }
  throw TypeFailure(std::move(path), inner.what_);
}

qint64 readInteger(const Json& j) {
  // Only an integral JSON number: 5.0 and 5e0 are reals. An unsigned value above the signed range
  // would wrap in get<int64_t>(), so it is refused.
  if (j.is_number_unsigned()) {
    // This branch must come first, because is_number_integer is also true for unsigned values.
    // 9223372036854775807 passes and 9223372036854775808 is refused.
    const auto u = j.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<qint64>::max())) {
      throw TypeFailure({}, "integer out of range");
    }
    return qint64(u);
  }
  if (j.is_number_integer()) {
    return j.get<std::int64_t>();
  }
  throw TypeFailure({}, "expected an integer");
}

// Integers are accepted too, so 30 reads as 30.0. Beyond 2^53 they may lose precision.
double readReal(const Json& j) {
  if (!j.is_number()) {
    throw TypeFailure({}, "expected a number");
  }
  return j.get<double>();
}

bool readBool(const Json& j) {
  if (!j.is_boolean()) {
    throw TypeFailure({}, "expected a boolean");
  }
  return j.get<bool>();
}

QString readString(const Json& j) {
  if (!j.is_string()) {
    throw TypeFailure({}, "expected a string");
  }
  const auto& s = j.get_ref<const std::string&>();
  // The length is passed on, so a NUL inside the string does not cut it short.
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

void requireObject(const Json& j) {
  if (!j.is_object()) {
    throw TypeFailure({}, "expected an object");
  }
}

QString realText(double v) {
  // Handled before to_chars, whose "nan" and "inf" would otherwise not get these spellings.
  if (std::isnan(v)) {
    return QStringLiteral("NaN");
  }
  if (std::isinf(v)) {
    return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating NUL, so the length comes from res.ptr.
  std::string_view s(buf, size_t(res.ptr - buf));
  QString out = QString::fromLatin1(s.data(), qsizetype(s.size()));
  // A real always shows as one: 30.0, not 30.
  if (s.find_first_of(".e") == std::string_view::npos) {
    out += QStringLiteral(".0");
  }
  return out;
}

size_t jsonHash(const Json& j, size_t seed) {
  // All three number types start from one tag, otherwise 1 and 1.0 would already differ here.
  size_t h = combine(seed, size_t(j.type() == Json::value_t::number_unsigned || j.type() == Json::value_t::number_float
                                      ? Json::value_t::number_integer
                                      : j.type()));
  switch (j.type()) {
    case Json::value_t::object:
      for (auto it = j.begin(); it != j.end(); ++it) {
        h = combine(h, qHash(QByteArrayView(it.key().data(), qsizetype(it.key().size()))));
        // The running hash is the seed for the nested value, so position and nesting affect the
        // result.
        h = jsonHash(it.value(), h);
      }
      return h;
    case Json::value_t::array:
      for (const auto& el : j) {
        h = jsonHash(el, h);
      }
      return h;
    case Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      return combine(h, qHash(QByteArrayView(s.data(), qsizetype(s.size()))));
    }
    case Json::value_t::boolean:
      return combine(h, j.get<bool>() ? 1 : 2);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // 1 and 1.0 compare equal as JSON values, so every number hashes by its value as a real.
      const double d = j.get<double>();
      // -0.0 equals 0.0 but has other bits, so both are hashed as 0.0.
      return combine(h, qHash(d == 0.0 ? 0.0 : d));
    }
    default:
      // Null has no content, so its type alone makes the hash.
      return h;
  }
}

ProtoResult<Json> parseText(std::string_view text, std::string_view family) {
  JsonRead read = readJson(text);
  // Tested before the missing value, so that too deep a text gets its own message and not the
  // general one.
  if (read.fault == JsonFault::tooDeep) {
    return ProtoError{ProtoError::Kind::format, std::string(family) + " frame nested too deeply", nullptr};
  }
  if (!read.value) {
    return ProtoError{ProtoError::Kind::format, std::string(family) + " frame is not valid JSON", nullptr};
  }
  return std::move(*read.value);
}

}  // namespace tovrin::app::proto_detail
