#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::base::json {

using Json = nlohmann::ordered_json;

/// One step from a container to a value inside it: a member key, or an item index.
struct Step {
  std::string key;
  std::size_t index = 0;
  bool is_item = false;
};

/// What a key met again in the same object does.
enum class Repeats {
  last_value,   // it keeps its first place and takes the last value
  first_value,  // the first value stays; the repeat is told to `on_repeat` and its value not built
};

/// What nesting past `max_depth` does.
enum class TooDeep {
  refuse,           // the text is refused
  mark_in_members,  // below an object member it becomes an empty binary value (which no JSON
                    // text holds, so no reader takes it) and is not built; elsewhere refused
};

enum class Fault { none, invalid, too_deep, too_many_keys };

struct Policy {
  std::size_t max_keys = 0;  // the most keys one object may hold
  std::size_t max_depth = 0;
  Repeats repeats = Repeats::last_value;
  TooDeep too_deep = TooDeep::refuse;
  /// With first_value: the object's place from the root, and the repeated key.
  std::function<void(const std::vector<Step>&, std::string)> on_repeat = nullptr;
};

struct Read {
  std::optional<Json> value;
  Fault fault = Fault::none;
  /// Where the parser stopped on a syntax error, as it counts it.
  std::optional<std::size_t> error_position;
};

/// Builds one JSON value from the parser's events in time linear in the text: keys are found
/// through a hash index once an object is large, and members and items wait on flat stacks that
/// move into their container once it closes, sized exactly. nlohmann's own builder searches each
/// key linearly (n^2 for n distinct keys), and growing an object's vector of
/// pair<const string, Json> copies every member deeply. The caller refuses a NUL byte first: the
/// parser would take it for the end of the text.
Read read(std::string_view text, const Policy& policy);

}  // namespace tovrin::base::json
