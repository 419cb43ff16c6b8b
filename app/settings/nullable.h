#pragma once

#include <concepts>
#include <optional>
#include <utility>

namespace tovrin::app {

/// A copyWith argument for a field that may hold none. Left out (default) keeps the field,
/// std::nullopt clears it, a value sets it: an explicit none and a missing argument differ.
template <typename T>
class Nullable {
 public:
  Nullable() = default;
  Nullable(std::nullopt_t) : given_(true) {}  // NOLINT(google-explicit-constructor)
  template <typename U>
  requires std::constructible_from<T, U&&> &&
      (!std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)&&(!std::same_as<std::remove_cvref_t<U>, Nullable>)&&(
          !std::same_as<std::remove_cvref_t<U>, std::optional<T>>)Nullable(U&& value)
      : given_(true), value_(T(std::forward<U>(value))) {}                      // NOLINT(google-explicit-constructor)
  Nullable(std::optional<T> value) : given_(true), value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  bool given() const { return given_; }
  std::optional<T> apply(const std::optional<T>& current) const { return given_ ? value_ : current; }

 private:
  bool given_ = false;
  std::optional<T> value_;
};

/// A copyWith argument for a field that never holds none: none keeps the current value.
template <typename T>
T keepOr(const std::optional<T>& argument, const T& current) {
  return argument ? *argument : current;
}

}  // namespace tovrin::app
