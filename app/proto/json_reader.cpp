#include "app/proto/json_reader.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovrin::app {

namespace {

// Below this many keys a straight search is cheaper than keeping an index.
constexpr std::size_t kIndexFrom = 16;

/// Builds the value from the parser's events. ordered_json's own builder looks each key up by a
/// linear search, which makes an object of n distinct keys cost n^2.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(std::size_t maxKeys) : maxKeys_(maxKeys) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    stack_.push_back(Level{Json::object(), {}, {}});
    return true;
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    stack_.push_back(Level{Json::array(), {}, {}});
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<Json> take() {
    if (!done_) {
      return std::nullopt;
    }
    return std::move(result_);
  }

 private:
  struct Level {
    Json value;
    std::string key;                                  // the key of the member being read
    std::unordered_map<std::string, std::size_t> at;  // key -> place, once the object is large
  };

  bool close() {
    Json value = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(value));
  }

  bool put(Json value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      done_ = true;
      return true;
    }
    Level& level = stack_.back();
    if (level.value.is_array()) {
      level.value.get_ref<Json::array_t&>().push_back(std::move(value));
      return true;
    }
    auto& members = static_cast<Json::object_t::Container&>(level.value.get_ref<Json::object_t&>());
    if (const auto place = find(level, members)) {
      members[*place].second = std::move(value);
      return true;
    }
    if (members.size() >= maxKeys_) {
      return false;
    }
    if (!level.at.empty() || members.size() + 1 == kIndexFrom) {
      if (level.at.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          level.at.emplace(members[i].first, i);
        }
      }
      level.at.emplace(level.key, members.size());
    }
    members.emplace_back(std::move(level.key), std::move(value));
    return true;
  }

  static std::optional<std::size_t> find(const Level& level, const Json::object_t::Container& members) {
    if (!level.at.empty()) {
      const auto it = level.at.find(level.key);
      return it == level.at.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == level.key) {
        return i;
      }
    }
    return std::nullopt;
  }

  std::size_t maxKeys_;
  std::vector<Level> stack_;
  Json result_;
  bool done_ = false;
};

}  // namespace

std::optional<Json> readJsonText(std::string_view text, std::size_t maxKeys) {
  // The parser takes a NUL byte for the end of the input and would ignore what follows it; a raw
  // NUL is never valid JSON, so the text is refused instead.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  Builder builder(maxKeys);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true)) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace tovrin::app
