#include "app/proto/json_reader.h"

#include <utility>

#include "base/json/json_builder.h"

namespace tovrin::app {

namespace {

JsonFault faultOf(base::json::Fault fault) {
  switch (fault) {
    case base::json::Fault::none:
      return JsonFault::none;
    case base::json::Fault::too_deep:
      return JsonFault::tooDeep;
    case base::json::Fault::too_many_keys:
      return JsonFault::tooManyKeys;
    case base::json::Fault::invalid:
      break;
  }
  return JsonFault::invalid;
}

}  // namespace

JsonRead readJson(std::string_view text, JsonLimits limits) {
  // The parser takes a NUL byte for the end of the input and would ignore what follows it; a raw
  // NUL is never valid JSON, so the text is refused instead.
  if (text.find('\0') != std::string_view::npos) {
    return {std::nullopt, JsonFault::invalid};
  }
  // A repeated key keeps its first place and its last value; too deep a text is refused whole.
  const base::json::Policy policy{.max_keys = limits.maxKeys, .max_depth = limits.maxDepth};
  base::json::Read read = base::json::read(text, policy);
  return {std::move(read.value), faultOf(read.fault)};
}

std::optional<Json> readJsonText(std::string_view text, std::size_t maxKeys) {
  return readJson(text, JsonLimits{maxKeys, kMaxJsonDepth}).value;
}

}  // namespace tovrin::app
