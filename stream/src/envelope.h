#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "stream/src/json_io.h"

namespace tovrin::stream {

/// The frame envelope: "t" names one of `tags`, "d" (if any) holds the payload; either order.
struct Envelope {
  std::size_t tag = 0;
  const Json* payload = nullptr;  // null when "d" is missing
};

std::optional<Envelope> read_envelope(const ParsedJson& line, std::span<const std::string_view> tags);

/// "d" may be missing or null for a message without fields; anything else is no message.
inline bool empty_payload(const Envelope& envelope) {
  return envelope.payload == nullptr || envelope.payload->is_null();
}

}  // namespace tovrin::stream
