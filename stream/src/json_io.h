#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json_builder.h"

namespace tovrin::stream {

using Json = nlohmann::ordered_json;

/// Why a line is not a message, with the position where reading stopped (1-based).
struct JsonFailure {
  std::string category;  // "io", "syntax", "data" or "eof"
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

/// Keys that occurred more than once in an object, kept beside the value: no key text can pass
/// for a repeat, and readers of known keys refuse them while unknown keys stay free to repeat.
/// Each object's repeats sit at the object's place in the text (the member keys and item indices
/// that lead to it from the root), so they never depend on where a value happens to be stored.
class RepeatedKeys {
 public:
  /// One step from a container to a value inside it: a member key, or an item index.
  using Step = base::json::Step;

  RepeatedKeys();
  ~RepeatedKeys();
  RepeatedKeys(RepeatedKeys&&) noexcept;
  RepeatedKeys& operator=(RepeatedKeys&&) noexcept;

  /// Notes `name` repeated in the object that `path` leads to.
  void add(const std::vector<Step>& path, std::string name);
  /// Whether `name` repeated in this object.
  bool contains(std::string_view name) const;
  /// The repeats inside the value of this object's member `name` (none when it has none).
  const RepeatedKeys& member(std::string_view name) const;
  /// The repeats inside item `index` of this array.
  const RepeatedKeys& item(std::size_t index) const;

 private:
  RepeatedKeys& child(const Step& step);

  std::set<std::string, std::less<>> keys_;
  std::map<std::string, std::unique_ptr<RepeatedKeys>, std::less<>> members_;
  std::map<std::size_t, std::unique_ptr<RepeatedKeys>> items_;
};

/// One parsed text: the value and the repeats at their places in it.
struct ParsedJson {
  Json value;
  RepeatedKeys repeated;

  ParsedJson() = default;
  ParsedJson(ParsedJson&&) = default;
  ParsedJson& operator=(ParsedJson&&) = default;
  ParsedJson(const ParsedJson&) = delete;
  ParsedJson& operator=(const ParsedJson&) = delete;
};

/// Nesting past this is not built: below an object member it reads as a value no reader takes,
/// so an unknown key may hold anything while a known key's value still has this cap.
inline constexpr std::size_t kMaxJsonDepth = 64;
/// More keys than this in one object make the text no message.
inline constexpr std::size_t kMaxJsonKeys = 1024;

/// Parses one JSON value with nothing after it (a NUL byte included). Invalid UTF-8, too many
/// keys in an object and too deep a nesting outside any object member fail it.
std::optional<ParsedJson> parse_strict(std::string_view text, JsonFailure* failure);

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
  Fields(const Json& object, const RepeatedKeys& repeated) : object_(object), repeated_(repeated) {}
  bool is_object() const { return object_.is_object(); }
  /// The repeats inside the value of member `name`, for the reader of that nested object.
  const RepeatedKeys& repeats_in(std::string_view name) const { return repeated_.member(name); }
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
  const RepeatedKeys& repeated_;
};

bool json_u32(const Json& value, std::uint32_t& out);
bool json_u64(const Json& value, std::uint64_t& out);
bool json_i32(const Json& value, std::int32_t& out);

}  // namespace tovrin::stream
