#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "app/proto/proto_error.h"

namespace tovrin::app {

/// The most keys one object of outside text may hold; no record comes near it.
inline constexpr std::size_t kMaxObjectKeys = 10000;

/// Reads one JSON text from outside (a frame, a REST body, a manifest) in time linear in its size:
/// object keys are found through a hash index while reading, so many distinct keys do not cost a
/// search each. A repeated key keeps its first place and its last value. None when the text is
/// not exactly one JSON value (a NUL byte anywhere counts as junk, not as its end), or when an
/// object holds more than `maxKeys` keys. Nesting is not capped here.
std::optional<Json> readJsonText(std::string_view text, std::size_t maxKeys = kMaxObjectKeys);

}  // namespace tovrin::app
