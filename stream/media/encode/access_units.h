#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovrin::stream_media {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

/// Offset and length of one NAL unit inside an Annex-B byte string.
struct NalSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const NalSpan&) const = default;
};

/// NAL units of an Annex-B string, in order. Bytes before the first start code belong to none;
/// trailing zeros are trimmed from every unit but the last.
std::vector<NalSpan> find_nal_units(ByteView bytes);

/// Every NAL unit behind a 4-byte start code, access unit delimiters left out, after `room` zero
/// bytes.
Bytes split_nal_units(ByteView bytes, std::size_t room = 0);

/// True when some NAL unit is a slice of an IDR picture (type 5).
bool has_idr_slice(ByteView bytes);

/// True when a frame or frame-header OBU starts a shown-or-not key frame.
bool is_av1_keyframe(ByteView unit);

/// A copy of the first sequence-header OBU, header byte to end of payload.
std::optional<Bytes> extract_av1_sequence_header(ByteView unit);

/// The header placed after a leading temporal delimiter (or in front when there is none).
Bytes insert_av1_sequence_header(ByteView unit, ByteView header);

}  // namespace tovrin::stream_media
