/*
 * Turns a parsed line into the index of its tag and a pointer to its payload, so the order of
 * `tags` is what gives the index meaning; a repeated "d" is refused.
 */
#include "stream/src/envelope.h"

#include <string>

namespace tovrin::stream {

std::optional<Envelope> read_envelope(const ParsedJson& line, std::span<const std::string_view> tags) {
  if (!line.value.is_object()) {
    return std::nullopt;
  }
  Fields envelope(line.value, line.repeated);
  std::string tag;
  if (!envelope.req_string("t", tag) || envelope.repeated("d")) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) {
      return Envelope{i, envelope.find("d")};
    }
  }
  return std::nullopt;
}

}  // namespace tovrin::stream
