#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrin::stream {

using Json = nlohmann::ordered_json;

/// Why a line is not a message, with the position where reading stopped (1-based).
struct JsonFailure {
  std::string category;  // "io", "syntax", "data" or "eof"
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

/// Parses one JSON value with nothing after it. Invalid UTF-8, nesting deeper than 64 and
/// repeated keys are kept apart: a repeated key is stored under `duplicate_key(name)` so the
/// readers of known keys can refuse it while unknown keys stay free to repeat.
std::optional<Json> parse_strict(std::string_view text, JsonFailure* failure);
std::string duplicate_key(std::string_view name);

/// Compact JSON text built in the order of the calls; floats are written as 32-bit values.
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& i64(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  /// Shortest decimal that reads back as the same float, always with a fraction or exponent;
  /// null when not finite.
  JsonWriter& f32(float value);
  JsonWriter& optional_string(const std::optional<std::string>& text);
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

std::string format_f32(float value);

/// Strict readers of one payload object. Each returns false on a wrong type, a value out of range
/// or a repeated key; optional ones read null as absent.
class Fields {
 public:
  explicit Fields(const Json& object) : object_(object) {}
  bool is_object() const { return object_.is_object(); }
  const Json* find(std::string_view name) const;
  bool repeated(std::string_view name) const;

  bool req_string(std::string_view name, std::string& out) const;
  bool opt_string(std::string_view name, std::optional<std::string>& out) const;
  bool req_bool(std::string_view name, bool& out) const;
  bool req_u32(std::string_view name, std::uint32_t& out) const;
  bool opt_u32(std::string_view name, std::optional<std::uint32_t>& out) const;
  bool req_u64(std::string_view name, std::uint64_t& out) const;
  bool req_i32(std::string_view name, std::int32_t& out) const;
  bool req_f32(std::string_view name, float& out) const;
  /// The value of a required key, or null when it is missing or repeated.
  const Json* req_value(std::string_view name) const;
  /// The value of an optional key; `present` false when missing or null.
  bool opt_value(std::string_view name, const Json*& out) const;

 private:
  const Json& object_;
};

bool json_u32(const Json& value, std::uint32_t& out);
bool json_u64(const Json& value, std::uint64_t& out);
bool json_i32(const Json& value, std::int32_t& out);

}  // namespace tovrin::stream
