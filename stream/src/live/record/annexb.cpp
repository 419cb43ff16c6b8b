/*
 * Splits an Annex-B byte string into NAL units by scanning for start codes; the returned views
 * point into the caller's bytes, which must outlive them.
 */
#include "stream/src/live/record/annexb.h"

namespace tovrin::stream {

namespace {

// Position just after the next 00 00 01 at or after `from`, or npos.
std::size_t next_start(ByteView bytes, std::size_t from) {
  for (std::size_t i = from; i + 2 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      return i + 3;
    }
  }
  return static_cast<std::size_t>(-1);
}

}  // namespace

std::vector<ByteView> annexb_nal_units(ByteView bytes) {
  std::vector<ByteView> units;
  constexpr auto npos = static_cast<std::size_t>(-1);
  std::size_t start = next_start(bytes, 0);
  while (start != npos) {
    const std::size_t next = next_start(bytes, start);
    // Stepping back three bytes drops the start code, and the loop below takes any further zeros:
    // 67 42 00 00 00 01 ends after 42.
    std::size_t end = next == npos ? bytes.size() : next - 3;
    while (end > start && bytes[end - 1] == 0) {
      --end;
    }
    units.push_back(bytes.subspan(start, end - start));
    start = next;
  }
  return units;
}

}  // namespace tovrin::stream
