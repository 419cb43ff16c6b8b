#pragma once

#include <cstdint>
#include <vector>

#include "stream/media/encode/access_units.h"

namespace tovrin::stream_media {

/// One OBU of an AV1 access unit. Temporal delimiters, tile lists and padding get no record.
struct Av1Obu {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // header, extension byte, size field and payload
  int type = 0;
  bool has_size_field = false;
  bool operator==(const Av1Obu&) const = default;
};

/// The OBUs of a unit; empty when any part of it is malformed (never a partial list).
std::vector<Av1Obu> parse_av1_obus(ByteView unit);
bool is_av1_packetizable(ByteView unit);
/// `out` becomes a copy of the first sequence-header OBU; false (and `out` untouched) without one.
bool keep_av1_sequence_header(ByteView unit, Bytes& out);
/// Puts the header in front unless either is empty or the unit has a sequence header already.
void prepend_av1_sequence_header(Bytes& unit, ByteView header);
bool strip_ivf_frame_header(Bytes& unit);
/// Rewrites a length-delimited (Annex B) temporal unit as plain OBUs.
bool convert_av1_annexb(Bytes& unit);
bool drop_skipped_av1_obus(Bytes& unit);
/// IVF file/frame header off, Annex B to plain OBUs, skipped OBUs out.
bool normalize_av1_access_unit(Bytes& unit);
/// Maximum frame size of the first sequence header.
bool parse_av1_frame_size(ByteView unit, std::uint32_t& width, std::uint32_t& height);

}  // namespace tovrin::stream_media
