#include "app/proto/json_reader.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovrin::app {

namespace {

// Below this many keys a straight search is cheaper than keeping an index.
constexpr std::size_t kIndexFrom = 16;

using Member = std::pair<std::string, Json>;
using Members = Json::object_t::Container;

using Index = std::unordered_map<std::string, std::size_t>;  // key -> place, once the object is large

struct Level {
  bool object;
  std::size_t first;             // where this container's members or items start on their stack
  std::size_t slot;              // the parent's member that this container becomes the value of
  std::unique_ptr<Index> index;  // large objects only
};

/// Open containers wait on a thread's scratch stacks, kept between texts so that a frame costs
/// no allocation of its own for them.
struct Scratch {
  std::vector<Level> stack;
  std::vector<Member> members;
  std::vector<Json> items;

  /// Empty again for the next text; what a huge text grew is given back, not kept for good.
  void reset() {
    constexpr std::size_t kKeep = 1024;
    stack.clear();
    members.clear();
    items.clear();
    if (members.capacity() > kKeep) {
      std::vector<Member>().swap(members);
    }
    if (items.capacity() > kKeep) {
      std::vector<Json>().swap(items);
    }
  }
};

/// Builds the value from the parser's events. Members and items of the open containers wait on
/// two flat stacks and move into their container once it closes, sized exactly: ordered_json's
/// own builder searches each key linearly (n^2 for n distinct keys), and growing an object's
/// vector of pair<const string, Json> copies every member deeply.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(JsonLimits limits, Scratch& scratch)
      : limits_(limits), stack_(scratch.stack), members_(scratch.members), items_(scratch.items) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }

  bool key(string_t& k) {
    Level& level = stack_.back();
    const std::size_t count = members_.size() - level.first;
    if (const auto place = find(level, k, count)) {
      slot_ = level.first + *place;
      return true;
    }
    if (count >= limits_.maxKeys) {
      fault_ = JsonFault::tooManyKeys;
      return false;
    }
    if (level.index || count + 1 == kIndexFrom) {
      if (!level.index) {
        level.index = std::make_unique<Index>();
        for (std::size_t i = 0; i < count; ++i) {
          level.index->emplace(members_[level.first + i].first, i);
        }
      }
      level.index->emplace(k, count);
    }
    slot_ = members_.size();
    members_.emplace_back(std::move(k), Json());
    return true;
  }

  bool end_object() {
    Level level = std::move(stack_.back());
    stack_.pop_back();
    Json value = Json::object();
    auto& members = static_cast<Members&>(value.get_ref<Json::object_t&>());
    members.reserve(members_.size() - level.first);
    for (std::size_t i = level.first; i < members_.size(); ++i) {
      members.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    }
    members_.resize(level.first);
    slot_ = level.slot;
    return put(std::move(value));
  }

  bool end_array() {
    Level level = std::move(stack_.back());
    stack_.pop_back();
    Json value = Json::array();
    auto& items = value.get_ref<Json::array_t&>();
    items.reserve(items_.size() - level.first);
    for (std::size_t i = level.first; i < items_.size(); ++i) {
      items.push_back(std::move(items_[i]));
    }
    items_.resize(level.first);
    slot_ = level.slot;
    return put(std::move(value));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  JsonRead take(bool parsed) {
    if (!parsed || !done_) {
      return {std::nullopt, fault_ == JsonFault::none ? JsonFault::invalid : fault_};
    }
    return {std::move(result_), JsonFault::none};
  }

 private:
  bool open(bool object) {
    if (stack_.size() >= limits_.maxDepth) {
      fault_ = JsonFault::tooDeep;
      return false;
    }
    stack_.push_back(Level{object, object ? members_.size() : items_.size(), slot_, nullptr});
    return true;
  }

  bool put(Json value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      done_ = true;
    } else if (stack_.back().object) {
      members_[slot_].second = std::move(value);
    } else {
      items_.push_back(std::move(value));
    }
    return true;
  }

  std::optional<std::size_t> find(const Level& level, const std::string& key, std::size_t count) const {
    if (level.index) {
      const auto it = level.index->find(key);
      return it == level.index->end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (members_[level.first + i].first == key) {
        return i;
      }
    }
    return std::nullopt;
  }

  JsonLimits limits_;
  std::vector<Level>& stack_;
  std::vector<Member>& members_;
  std::vector<Json>& items_;
  std::size_t slot_ = 0;  // the member of the innermost object whose value comes next
  Json result_;
  bool done_ = false;
  JsonFault fault_ = JsonFault::none;
};

}  // namespace

JsonRead readJson(std::string_view text, JsonLimits limits) {
  // The parser takes a NUL byte for the end of the input and would ignore what follows it; a raw
  // NUL is never valid JSON, so the text is refused instead.
  if (text.find('\0') != std::string_view::npos) {
    return {std::nullopt, JsonFault::invalid};
  }
  thread_local Scratch scratch;
  struct Reset {
    Scratch& s;
    ~Reset() { s.reset(); }
  } reset{scratch};
  Builder builder(limits, scratch);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  return builder.take(parsed);
}

std::optional<Json> readJsonText(std::string_view text, std::size_t maxKeys) {
  return readJson(text, JsonLimits{maxKeys, kMaxJsonDepth}).value;
}

}  // namespace tovrin::app
