#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tovrin::stream {

using ByteView = std::span<const std::uint8_t>;

/// The NAL units of an Annex-B byte string, start codes and trailing zero bytes removed. Bytes
/// before the first start code are skipped; a unit can be empty (callers skip those).
std::vector<ByteView> annexb_nal_units(ByteView bytes);

constexpr std::uint8_t nal_type(ByteView unit) {
  return unit.empty() ? 0 : (unit[0] & 0x1F);
}
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;

}  // namespace tovrin::stream
