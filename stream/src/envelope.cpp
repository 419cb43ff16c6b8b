#include "stream/src/envelope.h"

#include <string>

namespace tovrin::stream {

std::optional<Envelope> read_envelope(const Json& line, std::span<const std::string_view> tags) {
  if (!line.is_object()) {
    return std::nullopt;
  }
  Fields envelope(line);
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
