#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace tovrin::base {

/// Converts between arithmetic types, clamping to the target's range. NaN becomes 0; a float
/// out of an integer's range is clamped, never cast (that would be undefined behaviour).
template <typename To, typename From>
requires std::is_arithmetic_v<To> && std::is_arithmetic_v<From>
constexpr To saturate_cast(From v) {
  if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) {
      return 0;
    }
    // The bounds as From are exact powers of two (or zero), so comparing against them is exact.
    constexpr From lo = static_cast<From>(std::numeric_limits<To>::min());
    constexpr From hi = static_cast<From>(std::numeric_limits<To>::max());
    if (v <= lo) {
      return std::numeric_limits<To>::min();
    }
    if (v >= hi) {
      return std::numeric_limits<To>::max();
    }
    return static_cast<To>(v);
  } else if constexpr (std::is_same_v<To, bool>) {
    return v != 0;
  } else {
    if (std::cmp_less(v, std::numeric_limits<To>::min())) {
      return std::numeric_limits<To>::min();
    }
    if (std::cmp_greater(v, std::numeric_limits<To>::max())) {
      return std::numeric_limits<To>::max();
    }
    return static_cast<To>(v);
  }
}

/// Unsigned arithmetic that wraps by design (sample positions, 90 kHz timestamps).
template <std::unsigned_integral T>
constexpr T wrapping_add(T a, T b) {
  return static_cast<T>(a + b);
}

template <std::unsigned_integral T>
constexpr T wrapping_sub(T a, T b) {
  return static_cast<T>(a - b);
}

/// The signed distance from `from` to `to` on a wrapping counter: positive when `to` is ahead
/// by less than half the range. This is how a real wrap is told from a jump back.
constexpr std::int32_t wrapping_diff(std::uint32_t to, std::uint32_t from) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(to - from));
}

constexpr std::int64_t wrapping_diff(std::uint64_t to, std::uint64_t from) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(to - from));
}

/// Saturating add and subtract for integers (no overflow, no wrap).
template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T r{};
  if (__builtin_add_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>) {
      return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
      return std::numeric_limits<T>::max();
    }
  }
  return r;
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  T r{};
  if (__builtin_sub_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>) {
      return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
      return 0;
    }
  }
  return r;
}

}  // namespace tovrin::base
