#pragma once

#include <QString>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "app/settings/settings_types.h"

// Tolerant readers shared by the settings records: each gives none when the value is not of the
// expected JSON type, so a bad key falls back to its default without touching the others.
namespace tovrin::app::json_read {

inline const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

/// An integral JSON number (1, not 1.0) that fits in 64 bits.
inline std::optional<std::int64_t> integer(const Json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) {
      return std::nullopt;
    }
    return std::int64_t(u);
  }
  if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  return std::nullopt;
}

/// Any JSON number, as a real (may be non-finite only if the caller allows it).
inline std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  return value->get<double>();
}

inline std::optional<double> finite(const Json* value) {
  auto v = number(value);
  if (!v || !std::isfinite(*v)) {
    return std::nullopt;
  }
  return v;
}

inline std::optional<bool> boolean(const Json* value) {
  if (value == nullptr || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

inline bool exactlyTrue(const Json* value) {
  return boolean(value).value_or(false);
}

inline std::optional<std::string> string(const Json* value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

inline std::optional<QString> text(const Json* value) {
  auto s = string(value);
  if (!s) {
    return std::nullopt;
  }
  return QString::fromStdString(*s);
}

template <typename T>
T clamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

/// Rounded to the nearest integer, halves away from zero, then clamped; never an out-of-range cast.
inline std::int64_t roundClamped(double v, std::int64_t lo, std::int64_t hi) {
  double r = std::round(v);
  if (r <= double(lo)) {
    return lo;
  }
  if (r >= double(hi)) {
    return hi;
  }
  return std::int64_t(r);
}

/// A signed decimal map key, as the writer puts integer ids into object keys.
std::optional<std::int64_t> parseIntKey(const std::string& key);

inline std::string str(const QString& s) {
  return s.toStdString();
}

/// A wire enumeration's member; `fallback` for anything else, `unknown` included.
template <WireEnum E>
E wireEnum(const Json* value, E fallback) {
  auto s = string(value);
  if (!s) {
    return fallback;
  }
  E e = enumFromWire<E>(*s);
  return e == E::unknown ? fallback : e;
}

/// The wire name, `fallback`'s for `unknown`, so that a save never fails on it.
template <WireEnum E>
std::string wireName(E value, E fallback) {
  return std::string(enumWire(value).value_or(enumWire(fallback).value_or("")));
}

}  // namespace tovrin::app::json_read
