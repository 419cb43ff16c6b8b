/*
 * Walks encoded video in two formats: H.264 NAL units behind start codes and AV1 OBUs with size
 * fields. The H.264 helpers build on find_nal_units, while the AV1 ones step along with
 * read_sized_obu and stop at the first OBU that is cut short or has no size.
 */
#include "stream/media/encode/access_units.h"

namespace tovrin::stream_media {

std::vector<NalSpan> find_nal_units(ByteView bytes) {
  std::vector<std::size_t> starts;  // position of the first byte after each start code
  std::vector<std::size_t> codes;   // position of each start code
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i + 3 <= n) {
    // Only the 3-byte code is matched; the extra zero of a 4-byte code falls to the unit before
    // and is trimmed below. For 00 00 00 01 67 00 00 01 68 the units are {4, 1} and {8, 1}.
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      codes.push_back(i);
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<NalSpan> units;
  units.reserve(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const bool last = k + 1 == starts.size();
    std::size_t begin = starts[k];
    std::size_t end = last ? n : codes[k + 1];
    if (!last) {
      while (end > begin && bytes[end - 1] == 0) {
        --end;
      }
    }
    // Empty units are dropped, so callers may read the byte at unit.offset without a check.
    if (end > begin) {
      units.push_back({begin, end - begin});
    }
  }
  return units;
}

Bytes split_nal_units(ByteView bytes, std::size_t room) {
  Bytes out(room);
  out.reserve(room + bytes.size());
  for (const auto& unit : find_nal_units(bytes)) {
    // The low five bits are the NAL type; 9 is an access unit delimiter.
    if ((bytes[unit.offset] & 0x1F) == 9) {
      continue;
    }
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(unit.offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(unit.offset + unit.length));
  }
  return out;
}

bool has_idr_slice(ByteView bytes) {
  for (const auto& unit : find_nal_units(bytes)) {
    if ((bytes[unit.offset] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

namespace {

struct Obu {
  std::size_t offset = 0;
  std::size_t header_length = 0;  // header byte, extension byte, size field
  std::size_t payload_length = 0;
  int type = 0;
  std::size_t total() const { return header_length + payload_length; }
};

// One OBU with a size field at `pos`; the size is LEB128 of at most 8 bytes here.
std::optional<Obu> read_sized_obu(ByteView unit, std::size_t pos) {
  if (pos >= unit.size()) {
    return std::nullopt;
  }
  const std::uint8_t h = unit[pos];
  // Without the has-size bit the end of the OBU is unknown, so the walk cannot go on.
  if ((h & 0x02) == 0) {
    return std::nullopt;
  }
  const std::size_t left = unit.size() - pos;
  const std::size_t header = (h & 0x04) ? 2 : 1;
  if (left < header) {
    return std::nullopt;
  }
  std::uint64_t size = 0;
  std::size_t k = 0;
  bool ended = false;
  // Each byte adds seven bits, lowest first, and a clear top bit ends the number: AC 02 is 44 + 2
  // * 128 = 300.
  while (k < 8 && header + k < left) {
    const std::uint8_t b = unit[pos + header + k];
    size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    ++k;
    if ((b & 0x80) == 0) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    return std::nullopt;
  }
  const std::size_t head = header + k;
  // Comparing with what is left avoids adding an untested size to an offset, which could wrap.
  if (size > left - head) {
    return std::nullopt;
  }
  return Obu{pos, head, static_cast<std::size_t>(size), (h >> 3) & 0x0F};
}

}  // namespace

bool is_av1_keyframe(ByteView unit) {
  std::size_t pos = 0;
  while (auto obu = read_sized_obu(unit, pos)) {
    // Type 6 is a frame and 3 a frame header. A first byte below 0x20 has its top three bits
    // clear: not a repeat of an existing frame, and frame type 0, a key frame. 0x10 passes, 0x30
    // (an inter frame) does not.
    if ((obu->type == 6 || obu->type == 3) && obu->payload_length > 0 &&
        unit[obu->offset + obu->header_length] < 0x20) {
      return true;
    }
    // total() is at least 2, one header byte and one size byte, so the walk always moves on.
    pos += obu->total();
  }
  return false;
}

std::optional<Bytes> extract_av1_sequence_header(ByteView unit) {
  std::size_t pos = 0;
  while (auto obu = read_sized_obu(unit, pos)) {
    if (obu->type == 1) {
      auto first = unit.begin() + static_cast<std::ptrdiff_t>(obu->offset);
      return Bytes(first, first + static_cast<std::ptrdiff_t>(obu->total()));
    }
    pos += obu->total();
  }
  return std::nullopt;
}

Bytes insert_av1_sequence_header(ByteView unit, ByteView header) {
  std::size_t prefix = 0;
  // The delimiter must stay first in its temporal unit, so the header goes behind it. An
  // unreadable first OBU leaves prefix at 0.
  if (auto first = read_sized_obu(unit, 0); first && first->type == 2) {
    prefix = first->total();
  }
  Bytes out;
  out.reserve(unit.size() + header.size());
  out.insert(out.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(prefix));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(prefix), unit.end());
  return out;
}

}  // namespace tovrin::stream_media
