/*
 * Splits AV1 access units into OBUs, edits them in place, and reads the frame size out of a
 * sequence header bit by bit. walk_obus() does the splitting and parse_av1_obus() turns its
 * failure into an empty list, which the container and frame-size code treats as a refusal.
 * normalize_av1_access_unit() chains the edits: container header off, length-delimited form to
 * plain OBUs, skipped types out. The strip, convert and drop steps check the content first and
 * touch the unit only once it is accepted.
 */
#include "stream/media/encode/av1_tools.h"

#include <cstring>
#include <optional>

#include "stream/media/encode/av1_bits.h"

namespace tovrin::stream_media {

namespace {

// LEB128 of at most nine bytes: a ninth byte with its top bit set, or running out, fails.
std::optional<std::uint64_t> read_leb128(ByteView bytes, std::size_t pos, std::size_t& used) {
  // Each byte adds seven bits, lowest group first, and a clear top bit ends the number: 0x96 0x01
  // gives 22 + (1 << 7) = 150 with `used` at 2. On failure `used` keeps its old value, so test the
  // result before using it.
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < 9; ++k) {
    if (pos + k >= bytes.size()) {
      return std::nullopt;
    }
    const std::uint8_t b = bytes[pos + k];
    // Bits past 64 cannot be kept; they only appear in sizes no unit can have.
    if (7 * k < 64) {
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    }
    if ((b & 0x80) == 0) {
      used = k + 1;
      return value;
    }
  }
  return std::nullopt;
}

bool is_skipped_type(int type) {
  return type == 2 || type == 8 || type == 15;
}

// All OBUs including skipped ones; nullopt on any malformation.
std::optional<std::vector<Av1Obu>> walk_obus(ByteView unit, bool keep_skipped) {
  std::vector<Av1Obu> out;
  if (unit.empty()) {
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    // A header byte of 0x0A reads as type 1, no extension byte, size field present.
    const std::uint8_t h = unit[pos];
    const int type = (h >> 3) & 0x0F;
    const bool ext = (h & 0x04) != 0;
    const bool sized = (h & 0x02) != 0;
    const std::size_t body = pos + (ext ? 2 : 1);
    if (ext && pos + 1 >= unit.size()) {
      return std::nullopt;
    }
    // Without a size field an OBU runs to the end of the unit, so only the last one can lack it.
    std::size_t end = unit.size();
    if (sized) {
      std::size_t used = 0;
      auto size = read_leb128(unit, body, used);
      if (!size) {
        return std::nullopt;
      }
      const std::size_t after = body + used;
      // The size field was read inside the unit, so `after` is at most unit.size() and the
      // subtraction cannot wrap. Adding a huge size to `after` first could.
      if (*size > unit.size() - after) {
        return std::nullopt;
      }
      end = after + static_cast<std::size_t>(*size);
    }
    if (keep_skipped || !is_skipped_type(type)) {
      out.push_back({pos, end - pos, type, sized});
    }
    if (end >= unit.size()) {
      return out;
    }
    // `end` is at least one byte past `pos` and still inside the unit here, so the walk moves
    // forward and the next header byte exists.
    pos = end;
  }
}

}  // namespace

// A malformed unit and one holding nothing but skipped types both come back empty; callers cannot
// tell them apart.
std::vector<Av1Obu> parse_av1_obus(ByteView unit) {
  auto obus = walk_obus(unit, false);
  return obus ? std::move(*obus) : std::vector<Av1Obu>{};
}

bool is_av1_packetizable(ByteView unit) {
  return !unit.empty() && !parse_av1_obus(unit).empty();
}

bool keep_av1_sequence_header(ByteView unit, Bytes& out) {
  for (const auto& obu : parse_av1_obus(unit)) {
    if (obu.type == 1) {
      auto first = unit.begin() + static_cast<std::ptrdiff_t>(obu.offset);
      out.assign(first, first + static_cast<std::ptrdiff_t>(obu.size));
      return true;
    }
  }
  return false;
}

void prepend_av1_sequence_header(Bytes& unit, ByteView header) {
  if (unit.empty() || header.empty()) {
    return;
  }
  for (const auto& obu : parse_av1_obus(unit)) {
    if (obu.type == 1) {
      return;
    }
  }
  unit.insert(unit.begin(), header.begin(), header.end());
}

bool strip_ivf_frame_header(Bytes& unit) {
  if (unit.size() < 12) {
    return false;
  }
  const std::uint32_t length = static_cast<std::uint32_t>(unit[0]) | (static_cast<std::uint32_t>(unit[1]) << 8) |
                               (static_cast<std::uint32_t>(unit[2]) << 16) |
                               (static_cast<std::uint32_t>(unit[3]) << 24);
  // The little-endian length must cover exactly what follows the 12-byte header: 64 00 00 00 (100)
  // fits only a 112-byte unit. The OBU parse below then rejects a chance match whose remainder
  // does not parse.
  if (length == 0 || length != unit.size() - 12) {
    return false;
  }
  if (parse_av1_obus(ByteView(unit).subspan(12)).empty()) {
    return false;
  }
  unit.erase(unit.begin(), unit.begin() + 12);
  return true;
}

bool convert_av1_annexb(Bytes& unit) {
  if (unit.empty()) {
    return false;
  }
  // A view into `unit`, so `unit` must stay unchanged until the move at the end; the result grows
  // in `out` meanwhile.
  const ByteView bytes(unit);
  std::size_t used = 0;
  auto tu_size = read_leb128(bytes, 0, used);
  // Three nested lengths follow: temporal unit, frame, OBU. The outermost must account for the
  // whole buffer, which is what tells this form from plain OBUs.
  if (!tu_size || *tu_size == 0 || *tu_size != bytes.size() - used) {
    return false;
  }
  Bytes out;
  std::size_t pos = used;
  while (pos < bytes.size()) {
    auto frame_size = read_leb128(bytes, pos, used);
    if (!frame_size || *frame_size == 0 || *frame_size > bytes.size() - pos - used) {
      return false;
    }
    pos += used;
    const std::size_t frame_end = pos + static_cast<std::size_t>(*frame_size);
    while (pos < frame_end) {
      auto obu_length = read_leb128(bytes, pos, used);
      if (!obu_length || *obu_length == 0 || *obu_length > frame_end - pos - used) {
        return false;
      }
      pos += used;
      const std::size_t obu_end = pos + static_cast<std::size_t>(*obu_length);
      const std::uint8_t h = bytes[pos];
      const bool ext = (h & 0x04) != 0;
      if (ext && *obu_length < 2) {
        return false;
      }
      // An OBU may carry its own size field as well; it has to end exactly where the outer length
      // does, or the unit is refused.
      if (h & 0x02) {
        const std::size_t size_at = pos + (ext ? 2 : 1);
        std::size_t size_used = 0;
        auto size = read_leb128(bytes.first(obu_end), size_at, size_used);
        if (!size || *size != obu_end - size_at - size_used) {
          return false;
        }
      }
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                 bytes.begin() + static_cast<std::ptrdiff_t>(obu_end));
      pos = obu_end;
    }
  }
  if (out.empty() || parse_av1_obus(out).empty()) {
    return false;
  }
  unit = std::move(out);
  return true;
}

bool drop_skipped_av1_obus(Bytes& unit) {
  const auto obus = parse_av1_obus(unit);
  if (obus.empty()) {
    return false;
  }
  // Running total of the kept sizes. A gap shows as an offset ahead of it: with a 2-byte delimiter
  // in front, the first kept OBU sits at 2 while 0 is expected. A skipped OBU at the tail shows
  // only as a total below unit.size().
  std::uint64_t expected = 0;
  bool end_to_end = true;
  for (const auto& obu : obus) {
    if (obu.offset != expected) {
      end_to_end = false;
    }
    expected += obu.size;
  }
  if (end_to_end && expected == unit.size()) {
    return false;
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(expected));
  for (const auto& obu : obus) {
    auto first = unit.begin() + static_cast<std::ptrdiff_t>(obu.offset);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(obu.size));
  }
  unit = std::move(out);
  return true;
}

// The container comes off first because the Annex B check wants its leading size to span the whole
// remaining buffer. The result reports the last step alone: true means skipped OBUs were removed,
// not that a header was stripped or the form converted.
bool normalize_av1_access_unit(Bytes& unit) {
  if (unit.size() >= 12) {
    // An IVF file header is 32 bytes and may arrive alone or joined to the first frame, whose own
    // 12-byte header then follows it.
    if (unit.size() >= 32 && std::memcmp(unit.data(), "DKIF", 4) == 0) {
      if (unit.size() == 32) {
        unit.clear();
      } else {
        unit.erase(unit.begin(), unit.begin() + 32);
        strip_ivf_frame_header(unit);
      }
    } else {
      strip_ivf_frame_header(unit);
    }
  }
  convert_av1_annexb(unit);
  return drop_skipped_av1_obus(unit);
}

bool parse_av1_frame_size(ByteView unit, std::uint32_t& width, std::uint32_t& height) {
  std::optional<Av1Obu> header;
  for (const auto& obu : parse_av1_obus(unit)) {
    if (obu.type == 1) {
      header = obu;
      break;
    }
  }
  if (!header) {
    return false;
  }
  // The record spans header byte, extension, size field and payload, so the first two or three of
  // these are stepped over before bit reading starts.
  const ByteView whole = unit.subspan(static_cast<std::size_t>(header->offset), static_cast<std::size_t>(header->size));
  std::size_t start = (whole[0] & 0x04) ? 2 : 1;
  if (header->has_size_field) {
    std::size_t used = 0;
    if (!read_leb128(whole, start, used)) {
      return false;
    }
    start += used;
  }
  if (start > whole.size()) {
    return false;
  }
  Av1BitReader r(whole.subspan(start));
  // Unwraps one optional read, so that reads and skips chain with || and stop at the first field
  // that runs out.
  auto need = [](std::optional<std::uint32_t> v, std::uint32_t& into) {
    if (!v) {
      return false;
    }
    into = *v;
    return true;
  };
  std::uint32_t v = 0;
  if (!r.skip(4) || !need(r.read(1), v)) {
    return false;
  }
  if (v == 1) {  // reduced still picture header
    if (!r.skip(5)) {
      return false;
    }
  } else {
    std::uint32_t timing = 0;
    std::uint32_t decoder_model = 0;
    std::uint32_t buffer_delay_len = 0;
    if (!need(r.read(1), timing)) {
      return false;
    }
    // These fields are read only to find how many bits to pass over; a wrong width here shifts
    // everything after it, the frame size included.
    if (timing) {
      std::uint32_t equal = 0;
      if (!r.skip(64) || !need(r.read(1), equal) || (equal && !r.skip_uvlc())) {
        return false;
      }
      if (!need(r.read(1), decoder_model)) {
        return false;
      }
      if (decoder_model) {
        if (!need(r.read(5), buffer_delay_len) || !r.skip(32 + 5 + 5)) {
          return false;
        }
        // The field holds the length minus one, and each operating point below carries two delays
        // of this length plus one flag bit.
        buffer_delay_len += 1;
      }
    }
    std::uint32_t initial_delay = 0;
    std::uint32_t count = 0;
    if (!need(r.read(1), initial_delay) || !need(r.read(5), count)) {
      return false;
    }
    // `count` is stored minus one, hence <=: a value of 0 still means one operating point. The
    // extra bit after the level exists only for levels above 7.
    for (std::uint32_t op = 0; op <= count; ++op) {
      std::uint32_t level = 0;
      if (!r.skip(12) || !need(r.read(5), level) || (level > 7 && !r.skip(1))) {
        return false;
      }
      if (decoder_model) {
        std::uint32_t present = 0;
        if (!need(r.read(1), present) || (present && !r.skip(2 * buffer_delay_len + 1))) {
          return false;
        }
      }
      if (initial_delay) {
        std::uint32_t present = 0;
        if (!need(r.read(1), present) || (present && !r.skip(4))) {
          return false;
        }
      }
    }
  }
  std::uint32_t wbits = 0;
  std::uint32_t hbits = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  // Both bit counts and both sizes are stored minus one: for 1920, wbits 10 means 11 bits, which
  // hold 1919. The outputs are written only after all four reads succeed.
  if (!need(r.read(4), wbits) || !need(r.read(4), hbits) || !need(r.read(wbits + 1), w) ||
      !need(r.read(hbits + 1), h)) {
    return false;
  }
  width = w + 1;
  height = h + 1;
  return true;
}

}  // namespace tovrin::stream_media
