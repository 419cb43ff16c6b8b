#include "base/json/json_builder.h"

#include <memory>
#include <unordered_map>
#include <utility>

namespace tovrin::base::json {

namespace {

// Below this many keys a straight search is cheaper than keeping an index.
constexpr std::size_t kIndexFrom = 16;

using Member = std::pair<std::string, Json>;
using Members = Json::object_t::Container;

using Index = std::unordered_map<std::string, std::size_t>;  // key -> place, once the object is large

struct Level {
  bool object;
  bool below_member;             // some object member lies on the way from the root to here
  std::size_t first;             // where this container's members or items start on their stack
  std::size_t slot;              // the parent's member that this container becomes the value of
  std::size_t item;              // or the parent's item it becomes
  std::unique_ptr<Index> index;  // large objects only
};

/// Open containers wait on a thread's scratch stacks, kept between texts so that a text costs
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

class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(const Policy& policy, Scratch& scratch)
      : policy_(policy), stack_(scratch.stack), members_(scratch.members), items_(scratch.items) {}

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
    if (skip_depth_ > 0) {
      return true;
    }
    Level& level = stack_.back();
    const std::size_t count = members_.size() - level.first;
    if (const auto place = find(level, k, count)) {
      if (policy_.repeats == Repeats::first_value) {
        if (policy_.on_repeat) {
          policy_.on_repeat(path(), std::move(k));
        }
        skip_next_ = true;
      } else {
        slot_ = level.first + *place;
      }
      return true;
    }
    if (count >= policy_.max_keys) {
      fault_ = Fault::too_many_keys;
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
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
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
    return place(std::move(value));
  }

  bool end_array() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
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
    return place(std::move(value));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  Read take(bool parsed) {
    if (!parsed || !done_) {
      return {std::nullopt, fault_ == Fault::none ? Fault::invalid : fault_, error_position_};
    }
    return {std::move(result_), Fault::none, std::nullopt};
  }

 private:
  bool open(bool object) {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    const bool below_member = !stack_.empty() && (stack_.back().object || stack_.back().below_member);
    if (stack_.size() >= policy_.max_depth) {
      if (policy_.too_deep == TooDeep::refuse || !below_member) {
        fault_ = Fault::too_deep;
        return false;
      }
      place(Json::binary({}));
      skip_depth_ = 1;
      return true;
    }
    const std::size_t item = stack_.empty() ? 0 : items_.size() - stack_.back().first;
    stack_.push_back(Level{object, below_member, object ? members_.size() : items_.size(), slot_, item, nullptr});
    return true;
  }

  // A value not built: the repeat of a key, or what lies past the depth cap.
  bool put(Json value) {
    if (skip_depth_ > 0) {
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return place(std::move(value));
  }

  bool place(Json value) {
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

  // The steps from the root to the innermost open object.
  std::vector<Step> path() const {
    std::vector<Step> steps;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      if (stack_[i - 1].object) {
        steps.push_back(Step{members_[stack_[i].slot].first, 0, false});
      } else {
        steps.push_back(Step{{}, stack_[i].item, true});
      }
    }
    return steps;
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

  const Policy& policy_;
  std::vector<Level>& stack_;
  std::vector<Member>& members_;
  std::vector<Json>& items_;
  std::size_t slot_ = 0;  // the member of the innermost object whose value comes next
  Json result_;
  bool done_ = false;
  Fault fault_ = Fault::none;
  std::optional<std::size_t> error_position_;
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
};

}  // namespace

Read read(std::string_view text, const Policy& policy) {
  thread_local Scratch scratch;
  struct Reset {
    Scratch& s;
    ~Reset() { s.reset(); }
  } reset{scratch};
  Builder builder(policy, scratch);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  return builder.take(parsed);
}

}  // namespace tovrin::base::json
