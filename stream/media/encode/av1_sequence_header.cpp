/*
 * Reads the size of an AV1 unit's first frame straight from the header bits.
 * find_av1_sequence_header parses the sequence header first, because its fields decide which bits
 * exist in the frame header. Each read starts where the one before ended, so reads and skips must
 * keep the bitstream's order and widths. Running out of bits ends the walk early, with the fields
 * filled so far or a default result.
 */
#include "stream/media/encode/av1_sequence_header.h"

#include <optional>

#include "stream/media/encode/av1_bits.h"

namespace tovrin::stream_media {

namespace {

// payload excludes the OBU header and size field; next is where the following OBU starts.
struct Walked {
  int type = 0;
  ByteView payload;
  std::size_t next = 0;
};

// One sized OBU; the LEB128 size takes at most 8 bytes here.
std::optional<Walked> next_obu(ByteView unit, std::size_t pos) {
  if (pos >= unit.size()) {
    return std::nullopt;
  }
  const std::uint8_t h = unit[pos];
  if ((h & 0x02) == 0) {
    return std::nullopt;
  }
  std::size_t p = pos + ((h & 0x04) ? 2 : 1);
  if (p > unit.size()) {
    return std::nullopt;
  }
  std::uint64_t size = 0;
  bool ended = false;
  for (unsigned k = 0; k < 8 && p < unit.size(); ++k) {
    const std::uint8_t b = unit[p++];
    size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) {
      ended = true;
      break;
    }
  }
  // p never exceeds unit.size() here, so the subtraction cannot wrap.
  if (!ended || size > unit.size() - p) {
    return std::nullopt;
  }
  return Walked{(h >> 3) & 0x0F, unit.subspan(p, static_cast<std::size_t>(size)), p + static_cast<std::size_t>(size)};
}

// Returns the first OBU of either type; pass the same number twice to look for one type.
std::optional<Walked> first_obu_of(ByteView unit, int a, int b) {
  std::size_t pos = 0;
  while (auto obu = next_obu(unit, pos)) {
    if (obu->type == a || obu->type == b) {
      return obu;
    }
    pos = obu->next;
  }
  return std::nullopt;
}

}  // namespace

// status tells how far the parse got: 0 once the maximum size is known, 1 when every field was
// read. An earlier stop leaves the initial value.
Av1SequenceInfo parse_av1_sequence_header(ByteView payload) {
  Av1SequenceInfo info;
  if (payload.empty()) {
    return info;
  }
  Av1BitReader r(payload);
  // On failure the target keeps its old value, and the bits read so far stay consumed.
  auto bit = [&](std::uint32_t& into, unsigned n) {
    auto v = r.read(n);
    if (!v) {
      return false;
    }
    into = *v;
    return true;
  };
  std::uint32_t v = 0;
  (void)r.skip(4);  // seq_profile, still_picture: the payload is not empty, so these exist
  if (!bit(v, 1)) {
    return info;
  }
  info.reduced_still_picture_header = v != 0;
  if (info.reduced_still_picture_header) {
    if (payload.size() < 2 || !r.skip(5)) {
      return info;
    }
  } else {
    std::uint32_t timing = 0;
    if (!bit(timing, 1)) {
      return info;
    }
    std::uint32_t buffer_delay_length = 0;
    if (timing) {
      // Six bits are already read, and 64 more make 70, which takes 9 bytes.
      if (payload.size() < 9 || !r.skip(64) || !bit(v, 1)) {
        return info;
      }
      info.equal_picture_interval = v != 0;
      if (info.equal_picture_interval && !r.skip_uvlc()) {
        return info;
      }
      if (!bit(v, 1)) {
        return info;
      }
      info.decoder_model_info_present = v != 0;
      if (info.decoder_model_info_present) {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        if (!bit(first, 5) || !r.skip(32) || !r.skip(5) || !bit(last, 5)) {
          return info;
        }
        // The lengths are stored minus one, so a stored 9 means 10 bits.
        buffer_delay_length = first + 1;
        info.presentation_time_length = last + 1;
      }
    }
    std::uint32_t initial_delay = 0;
    std::uint32_t count = 0;
    if (!bit(initial_delay, 1) || !bit(count, 5)) {
      return info;
    }
    // count is also stored minus one, hence <=: a stored 0 still describes one operating point.
    for (std::uint32_t op = 0; op <= count; ++op) {
      std::uint32_t level = 0;
      // The tier bit exists only for levels above 7.
      if (!r.skip(12) || !bit(level, 5) || (level > 7 && !r.skip(1))) {
        return info;
      }
      if (info.decoder_model_info_present) {
        // Two delays of buffer_delay_length bits each, then one flag.
        if (!bit(v, 1) || (v && !r.skip(2 * buffer_delay_length + 1))) {
          return info;
        }
      }
      if (initial_delay) {
        if (!bit(v, 1) || (v && !r.skip(4))) {
          return info;
        }
      }
    }
  }
  std::uint32_t wb = 0;
  std::uint32_t hb = 0;
  std::uint32_t mw = 0;
  std::uint32_t mh = 0;
  // The order is essential: wb and hb give the widths of the next two fields. A wb of 10 means 11
  // bits, and a stored 1919 then gives a width of 1920.
  if (!bit(wb, 4) || !bit(hb, 4) || !bit(mw, wb + 1) || !bit(mh, hb + 1)) {
    return info;
  }
  info.width_bits = wb + 1;
  info.height_bits = hb + 1;
  info.max_width = mw + 1;
  info.max_height = mh + 1;
  info.status = 0;

  if (!info.reduced_still_picture_header) {
    if (!bit(v, 1)) {
      return info;
    }
    info.frame_ids_present = v != 0;
    if (info.frame_ids_present) {
      std::uint32_t delta = 0;
      std::uint32_t additional = 0;
      if (!bit(delta, 4) || !bit(additional, 3)) {
        return info;
      }
      // Both parts are stored reduced, by 1 and by 2: additional 0 and delta 13 give 0 + 1 + 13 +
      // 2 = 16 bits.
      info.frame_id_length = additional + 1 + delta + 2;
    }
  }
  if (!r.skip(3)) {  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
    return info;
  }
  if (info.reduced_still_picture_header) {
    // The value 2 means that each frame header decides for itself; find_av1_sequence_header then
    // reads the bit there.
    info.screen_content_tools = 2;
    info.integer_mv = 2;
    info.status = 1;
    return info;
  }
  if (!r.skip(4) || !bit(v, 1)) {
    return info;
  }
  info.order_hint_enabled = v != 0;
  if (info.order_hint_enabled && !r.skip(2)) {
    return info;
  }
  if (!bit(v, 1)) {
    return info;
  }
  if (v) {
    info.screen_content_tools = 2;
  } else {
    if (!bit(v, 1)) {
      return info;
    }
    info.screen_content_tools = static_cast<std::uint8_t>(v);
  }
  if (info.screen_content_tools != 0) {
    if (!bit(v, 1)) {
      return info;
    }
    if (v) {
      info.integer_mv = 2;
    } else {
      if (!bit(v, 1)) {
        return info;
      }
      info.integer_mv = static_cast<std::uint8_t>(v);
    }
  } else {
    info.integer_mv = 2;
  }
  if (info.order_hint_enabled) {
    if (!bit(v, 3)) {
      return info;
    }
    info.order_hint_bits = v + 1;
  }
  info.status = 1;
  return info;
}

Av1FrameSize find_av1_sequence_header(ByteView unit) {
  auto header = first_obu_of(unit, 1, 1);
  if (!header) {
    return {};
  }
  const Av1SequenceInfo seq = parse_av1_sequence_header(header->payload);
  // A partial parse is not enough even when the size is known, since later fields set how many
  // bits to skip in the frame header.
  if (seq.status != 1) {
    return {};
  }
  auto frame = first_obu_of(unit, 3, 6);
  if (!frame) {
    return {};
  }
  if (seq.reduced_still_picture_header) {
    return {true, seq.max_width, seq.max_height};
  }
  const ByteView p = frame->payload;
  // A set top bit means the frame repeats an existing one, so no size follows.
  if (p.empty() || (p[0] & 0x80)) {
    return {};
  }
  Av1BitReader r(p);
  (void)r.skip(1);
  const auto frame_type = r.read(2);
  std::uint32_t show_frame = 0;
  if (!frame_type) {
    return {};
  }
  if (auto v = r.read(1)) {
    show_frame = *v;
  } else {
    return {};
  }
  if (show_frame) {
    // The presentation time is in the header only when decoder model info is present and picture
    // intervals are not equal.
    if (seq.decoder_model_info_present && !seq.equal_picture_interval && !r.skip(seq.presentation_time_length)) {
      return {};
    }
  } else if (!r.skip(1)) {
    return {};
  }
  const bool key = *frame_type == 0;
  const bool switch_frame = *frame_type == 3;
  std::uint32_t error_resilient = 0;
  // These frames are error resilient by rule and carry no bit for it; reading one would shift
  // everything after.
  if (switch_frame || (key && show_frame)) {
    error_resilient = 1;
  } else if (auto v = r.read(1)) {
    error_resilient = *v;
  } else {
    return {};
  }
  if (!r.skip(1)) {  // disable_cdf_update
    return {};
  }
  std::uint32_t allow_sct = seq.screen_content_tools;
  if (seq.screen_content_tools == 2) {
    auto v = r.read(1);
    if (!v) {
      return {};
    }
    allow_sct = *v;
  }
  if (seq.integer_mv == 2 && allow_sct && !r.skip(1)) {
    return {};
  }
  if (seq.frame_ids_present && !r.skip(seq.frame_id_length)) {
    return {};
  }
  // A switch frame always overrides the size and has no bit for it.
  std::uint32_t size_override = 1;
  if (!switch_frame) {
    auto v = r.read(1);
    if (!v) {
      return {};
    }
    size_override = *v;
  }
  if (!r.skip(seq.order_hint_bits)) {
    return {};
  }
  const bool intra = key || *frame_type == 2;
  // Inter frames may take their size from a reference frame, and decoder model info brings fields
  // that are not walked here, so both give a default result.
  if (seq.decoder_model_info_present || !intra) {
    return {};
  }
  if (!(key && show_frame)) {
    auto refresh = r.read(8);
    if (!refresh) {
      return {};
    }
    // One order hint for each of the eight reference slots, present only under these conditions.
    if (error_resilient && *refresh != 0xFF && seq.order_hint_enabled && !r.skip(8 * seq.order_hint_bits)) {
      return {};
    }
  }
  // The override is stored minus one in the widths from the sequence header; without it the frame
  // has the sequence's maximum size.
  if (size_override) {
    auto w = r.read(seq.width_bits);
    auto h = r.read(seq.height_bits);
    if (!w || !h) {
      return {};
    }
    return {true, *w + 1, *h + 1};
  }
  return {true, seq.max_width, seq.max_height};
}

}  // namespace tovrin::stream_media
