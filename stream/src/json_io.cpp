#include "stream/src/json_io.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovrin::stream {

namespace {

// Small objects are searched in place; past this many keys a hash set takes over, so that a
// line of many keys costs its length, not its square.
constexpr std::size_t kLinearKeys = 16;

// Builds the value itself (instead of nlohmann's DOM parser) to see repeated keys, key counts
// and depth, and to add each key without the ordered map's linear search.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(std::size_t length) : length_(length) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return fail_data(); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& name) {
    if (skip_depth_ > 0) {
      return true;
    }
    Open& top = stack_.back();
    if (seen(top, name)) {
      // The first value stays; the repeat is only noted and its value not built.
      repeated.add(path(), std::move(name));
      skip_next_ = true;
      return true;
    }
    auto& object = top.value->get_ref<Json::object_t&>();
    if (object.size() >= kMaxJsonKeys) {
      return fail_data();
    }
    if (!top.keys.empty() || object.size() + 1 > kLinearKeys) {
      if (top.keys.empty()) {
        for (const auto& member : object) {
          top.keys.insert(member.first);
        }
      }
      top.keys.insert(name);
    }
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    failure.category = position >= length_ ? "eof" : "syntax";
    failure.column = position;
    return false;
  }

  Json root;
  RepeatedKeys repeated;
  JsonFailure failure;
  bool data_failed = false;

 private:
  struct Open {
    Json* value;
    bool member;  // some object member lies on the way from the root to here
    std::unordered_set<std::string> keys;
    RepeatedKeys::Step step;  // how the parent leads here
  };

  std::vector<RepeatedKeys::Step> path() const {
    std::vector<RepeatedKeys::Step> steps;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      steps.push_back(stack_[i].step);
    }
    return steps;
  }
  RepeatedKeys::Step next_step() const {
    if (stack_.empty()) {
      return {};
    }
    const Json& parent = *stack_.back().value;
    if (parent.is_array()) {
      return {{}, parent.size(), true};
    }
    return {pending_key_, 0, false};
  }

  static bool seen(const Open& top, const std::string& name) {
    if (!top.keys.empty()) {
      return top.keys.count(name) != 0;
    }
    for (const auto& member : top.value->get_ref<const Json::object_t&>()) {
      if (member.first == name) {
        return true;
      }
    }
    return false;
  }
  bool fail_data() {
    data_failed = true;
    failure.category = "data";
    return false;
  }
  bool in_object() const { return !stack_.empty() && stack_.back().value->is_object(); }
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back().value;
    if (parent.is_array()) {
      auto& array = parent.get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    // The key is known to be new: append without the map's search.
    auto& object = parent.get_ref<Json::object_t&>();
    object.emplace_back(std::move(pending_key_), std::move(value));
    return &object.back().second;
  }
  // A value not built: the repeat of a key, or what lies past the depth cap.
  bool skipping_scalar() {
    if (skip_depth_ > 0) {
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return false;
  }
  bool put(Json value) {
    if (!skipping_scalar()) {
      place(std::move(value));
    }
    return true;
  }
  bool open(Json value) {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    const bool member = in_object() || (!stack_.empty() && stack_.back().member);
    if (stack_.size() >= kMaxJsonDepth) {
      if (!member) {
        return fail_data();
      }
      // Binary never comes from JSON text, so no reader takes this for a value.
      place(Json::binary({}));
      skip_depth_ = 1;
      return true;
    }
    RepeatedKeys::Step step = next_step();
    Json* placed = place(std::move(value));
    stack_.push_back(Open{placed, member, {}, std::move(step)});
    return true;
  }
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  std::size_t length_;
  std::vector<Open> stack_;
  std::string pending_key_;
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
};

}  // namespace

RepeatedKeys::RepeatedKeys() = default;
RepeatedKeys::~RepeatedKeys() = default;
RepeatedKeys::RepeatedKeys(RepeatedKeys&&) noexcept = default;
RepeatedKeys& RepeatedKeys::operator=(RepeatedKeys&&) noexcept = default;

RepeatedKeys& RepeatedKeys::child(const Step& step) {
  std::unique_ptr<RepeatedKeys>& slot = step.is_item ? items_[step.index] : members_[step.key];
  if (!slot) {
    slot = std::make_unique<RepeatedKeys>();
  }
  return *slot;
}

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
  StrictBuilder builder(text.size());
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
    builder.failure.category = "syntax";
  }
  if (!ok) {
    if (failure) {
      *failure = builder.failure;
      if (builder.data_failed) {
        failure->column = text.size();
      }
    }
    return std::nullopt;
  }
  ParsedJson parsed;
  parsed.value = std::move(builder.root);
  parsed.repeated = std::move(builder.repeated);
  return parsed;
}

// ---- writer ----

void JsonWriter::separate() {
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
