#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>

namespace tovrin::app {

using Json = nlohmann::ordered_json;

/// Why a protocol record could not be read or written.
///  - format: a frame reader could not make sense of a frame (message and the frame as source);
///  - type: a value had the wrong JSON type or a required key was missing;
///  - state: a value that may never be sent (an enumeration's `unknown`).
struct ProtoError {
  enum class Kind { format, type, state };
  Kind kind = Kind::type;
  std::string message;
  Json source;  // the frame, for format errors; null otherwise

  bool operator==(const ProtoError&) const = default;
};

/// A protocol value or the error that prevented it.
template <typename T>
class [[nodiscard]] ProtoResult {
 public:
  ProtoResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}           // NOLINT
  ProtoResult(ProtoError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const ProtoError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, ProtoError> state_;
};

}  // namespace tovrin::app
