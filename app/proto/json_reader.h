#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "app/proto/proto_error.h"

namespace tovrin::app {

/// The most keys one object of outside text may hold; no record comes near it.
inline constexpr std::size_t kMaxObjectKeys = 10000;
/// The deepest nesting of arrays and objects outside text may have. Copying, comparing and
/// writing a value recurse, so a deeper text is refused before it becomes a value.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonLimits {
  std::size_t maxKeys = kMaxObjectKeys;
  std::size_t maxDepth = kMaxJsonDepth;
};

/// Why a text was not read.
enum class JsonFault { none, invalid, tooDeep, tooManyKeys };

struct JsonRead {
  std::optional<Json> value;
  JsonFault fault = JsonFault::none;
};

/// Reads one JSON text from outside (a frame, a REST body, a manifest, a helper line) in time
/// linear in its size: object keys are found through a hash index while reading, so many distinct
/// keys do not cost a search each. A repeated key keeps its first place and its last value. Refused
/// when the text is not exactly one JSON value (a NUL byte anywhere counts as junk, not as its
/// end), when an object holds more than `maxKeys` keys, or when it nests deeper than `maxDepth`.
JsonRead readJson(std::string_view text, JsonLimits limits = {});

/// readJson's value alone.
std::optional<Json> readJsonText(std::string_view text, std::size_t maxKeys = kMaxObjectKeys);

}  // namespace tovrin::app
