/*
 * Reads and writes single JSON messages under strict rules. parse_strict() returns a value
 * together with a tree of its repeated keys, filled by a callback during the read and laid out by
 * the same keys and indices, so a reader can walk both side by side. Fields pairs one object with
 * its node of that tree and refuses a key that repeats or has the wrong type. JsonWriter appends
 * text call by call and does not check nesting, so callers must balance begin and end calls
 * themselves.
 */
#include "stream/src/json_io.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tovrin::stream {

RepeatedKeys::RepeatedKeys() = default;
RepeatedKeys::~RepeatedKeys() = default;
RepeatedKeys::RepeatedKeys(RepeatedKeys&&) noexcept = default;
RepeatedKeys& RepeatedKeys::operator=(RepeatedKeys&&) noexcept = default;

// Creates the node on first use. member() and item() dereference the stored pointers without a
// check, so a new slot must not be left empty.
RepeatedKeys& RepeatedKeys::child(const Step& step) {
  std::unique_ptr<RepeatedKeys>& slot = step.is_item ? items_[step.index] : members_[step.key];
  if (!slot) {
    slot = std::make_unique<RepeatedKeys>();
  }
  return *slot;
}

// Creates the nodes along the path; an empty path means this object itself. For
// {"a":[{"x":1,"x":2}]} the path is member a, item 0 and the name is x, so
// member("a").item(0).contains("x") becomes true. A third x changes nothing.
void RepeatedKeys::add(const std::vector<Step>& path, std::string name) {
  RepeatedKeys* node = this;
  for (const Step& step : path) {
    node = &node->child(step);
  }
  node->keys_.insert(std::move(name));
}

bool RepeatedKeys::contains(std::string_view name) const {
  return keys_.find(name) != keys_.end();
}

// A place without repeats has no node, so a shared empty one is returned. It answers further
// lookups the same way, which lets callers chain them without testing for absence.
const RepeatedKeys& RepeatedKeys::member(std::string_view name) const {
  static const RepeatedKeys none;
  const auto it = members_.find(name);
  return it == members_.end() ? none : *it->second;
}

const RepeatedKeys& RepeatedKeys::item(std::size_t index) const {
  static const RepeatedKeys none;
  const auto it = items_.find(index);
  return it == items_.end() ? none : *it->second;
}

std::optional<ParsedJson> parse_strict(std::string_view text, JsonFailure* failure) {
  // The lexer takes a NUL byte for the end of the text and would ignore whatever follows it;
  // raw, a NUL is never valid JSON anywhere.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    if (failure) {
      *failure = JsonFailure{"syntax", 1, nul + 1};
    }
    return std::nullopt;
  }
  // The first value of a repeated key stays and the repeat is noted at its place; nesting too
  // deep below a member reads as a value no reader takes.
  ParsedJson parsed;
  // on_repeat writes into parsed while read() is still running, so parsed must outlive the read.
  // When reading fails, the repeats noted so far are dropped with it.
  const base::json::Policy policy{
      .max_keys = kMaxJsonKeys,
      .max_depth = kMaxJsonDepth,
      .repeats = base::json::Repeats::first_value,
      .too_deep = base::json::TooDeep::mark_in_members,
      .on_repeat = [&parsed](const std::vector<RepeatedKeys::Step>& path,
                             std::string name) { parsed.repeated.add(path, std::move(name)); },
  };
  base::json::Read read;
  bool thrown = false;
  try {
    read = base::json::read(text, policy);
  } catch (const std::exception&) {
    thrown = true;
  }
  if (thrown || !read.value) {
    if (failure) {
      if (thrown) {
        *failure = JsonFailure{"syntax", 1, 0};
      } else if (read.fault == base::json::Fault::invalid) {
        // A missing position counts as 0, which makes an empty text "eof" and any other text
        // "syntax". In a text of 5 bytes, position 3 is "syntax" and 5 or more is "eof".
        const std::size_t position = read.error_position.value_or(0);
        *failure = JsonFailure{position >= text.size() ? "eof" : "syntax", 1, position};
      } else {
        *failure = JsonFailure{"data", 1, text.size()};
      }
    }
    return std::nullopt;
  }
  parsed.value = std::move(*read.value);
  return parsed;
}

// ---- writer ----

void JsonWriter::separate() {
  // The flag means that a finished value stands before this point in the same container: begin
  // calls and key() clear it, end calls and written values set it. Writing a, 1, b, 2 into an
  // object gives {"a":1,"b":2}, the comma coming from the second key().
  if (need_comma_) {
    out_.push_back(',');
  }
  need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
// string() writes the comma due before the name but leaves the flag set. It is cleared after the
// colon, or the value would come out as "a":,1.
JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  // Window titles may hold invalid UTF-8: replace rather than fail the whole line.
  out_ += Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}
JsonWriter& JsonWriter::u64(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}
JsonWriter& JsonWriter::i64(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::f32(float value) {
  separate();
  out_ += format_f32(value);
  return *this;
}
JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

// to_chars() without a format gives the shortest text that reads back as the same float, which
// fits easily in 64 characters. 1.0f gives "1" and becomes "1.0", while 1e20f gives "1e+20" and
// stays as it is. JSON has no infinity or NaN, hence null.
std::string format_f32(float value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

// ---- strict field readers ----

bool json_u64(const Json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return true;
  }
  return false;  // negative integers and reals (30.0, 1e3) are refused
}

bool json_u32(const Json& value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!json_u64(value, wide) || wide > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool json_i32(const Json& value, std::int32_t& out) {
  // Tested first because is_number_integer() is true for unsigned values as well. Read as int64,
  // 18446744073709551615 would wrap to -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    const auto wide = value.get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return false;
    }
    out = static_cast<std::int32_t>(wide);
    return true;
  }
  if (value.is_number_integer() && !value.is_number_float()) {
    const auto wide = value.get<std::int64_t>();
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
    out = static_cast<std::int32_t>(wide);
    return true;
  }
  return false;
}

// Ignores repeats, so a caller that must refuse them uses req_value() or asks repeated() too. The
// pointer leads into the object and is good only while that object lives unchanged.
const Json* Fields::find(std::string_view name) const {
  if (!object_.is_object()) {
    return nullptr;
  }
  auto it = object_.find(std::string(name));
  return it == object_.end() ? nullptr : &*it;
}

bool Fields::repeated(std::string_view name) const {
  return repeated_.contains(name);
}

const Json* Fields::req_value(std::string_view name) const {
  if (repeated(name)) {
    return nullptr;
  }
  return find(name);
}

bool Fields::opt_value(std::string_view name, const Json*& out) const {
  out = nullptr;
  if (repeated(name)) {
    return false;
  }
  const Json* value = find(name);
  if (value && !value->is_null()) {
    out = value;
  }
  return true;
}

bool Fields::req_string(std::string_view name, std::string& out) const {
  const Json* value = req_value(name);
  if (!value || !value->is_string()) {
    return false;
  }
  out = value->get<std::string>();
  return true;
}

bool Fields::opt_string(std::string_view name, std::optional<std::string>& out) const {
  const Json* value = nullptr;
  if (!opt_value(name, value)) {
    return false;
  }
  // From here on a failure leaves out empty; after a repeated key it keeps its former value, as
  // the function has already returned.
  out.reset();
  if (!value) {
    return true;
  }
  if (!value->is_string()) {
    return false;
  }
  out = value->get<std::string>();
  return true;
}

bool Fields::req_bool(std::string_view name, bool& out) const {
  const Json* value = req_value(name);
  if (!value || !value->is_boolean()) {
    return false;
  }
  out = value->get<bool>();
  return true;
}

bool Fields::req_u32(std::string_view name, std::uint32_t& out) const {
  const Json* value = req_value(name);
  return value && json_u32(*value, out);
}

bool Fields::opt_u32(std::string_view name, std::optional<std::uint32_t>& out) const {
  const Json* value = nullptr;
  if (!opt_value(name, value)) {
    return false;
  }
  out.reset();
  if (!value) {
    return true;
  }
  std::uint32_t number = 0;
  if (!json_u32(*value, number)) {
    return false;
  }
  out = number;
  return true;
}

bool Fields::req_u64(std::string_view name, std::uint64_t& out) const {
  const Json* value = req_value(name);
  return value && json_u64(*value, out);
}

bool Fields::req_i32(std::string_view name, std::int32_t& out) const {
  const Json* value = req_value(name);
  return value && json_i32(*value, out);
}

bool Fields::req_f32(std::string_view name, float& out) const {
  const Json* value = req_value(name);
  // Integers pass too, so 3 reads as 3.0f. A number such as 1e39 succeeds and gives infinity; a
  // caller that needs a finite value must test for it.
  if (!value || !value->is_number()) {
    return false;
  }
  const double wide = value->get<double>();
  // Outside float's range the cast itself is undefined; the nearest float is infinity.
  if (wide > std::numeric_limits<float>::max()) {
    out = std::numeric_limits<float>::infinity();
  } else if (wide < -std::numeric_limits<float>::max()) {
    out = -std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(wide);
  }
  return true;
}

}  // namespace tovrin::stream
