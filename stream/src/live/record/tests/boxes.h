#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrin::stream::testing {

/// A box found in a byte string: its type, where it starts and its whole size.
struct Box {
  std::string type;
  std::size_t at = 0;
  std::uint32_t size = 0;
};

inline std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint64_t be64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

/// The boxes laid end to end in [from, to); stops at a box that does not fit.
inline std::vector<Box> children(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    const std::uint32_t size = be32(b, from);
    if (size < 8 || from + size > to) {
      break;
    }
    out.push_back({std::string(b.begin() + static_cast<std::ptrdiff_t>(from + 4),
                               b.begin() + static_cast<std::ptrdiff_t>(from + 8)),
                   from, size});
    from += size;
  }
  return out;
}
inline std::vector<Box> children(const std::vector<std::uint8_t>& b, const Box& parent, std::size_t header = 8) {
  return children(b, parent.at + header, parent.at + parent.size);
}
inline std::vector<Box> of_type(const std::vector<Box>& boxes, const std::string& type) {
  std::vector<Box> out;
  for (const Box& box : boxes) {
    if (box.type == type) {
      out.push_back(box);
    }
  }
  return out;
}

}  // namespace tovrin::stream::testing
