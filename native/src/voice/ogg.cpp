/*
 * Builds and parses Ogg Opus voice messages in memory and reduces peaks to waveform bars. The
 * writer emits two header pages on construction, gathers packets into pages, and marks the last
 * page when finished, which uses the writer up. The reader first splits the file into checksummed
 * pages, then validates the headers, and only then cuts out packets. It accepts a narrow layout
 * that matches the writer's: every packet ends on the page where it began. Pages and packets are
 * views into the input, so its bytes must outlive them.
 */
#include "native/src/voice/ogg.h"
#include "native/src/voice/le_bytes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tovrin::native::voice {
namespace {

// Each entry is one byte pushed through eight shifts, top bit first. For 1, the set bit reaches
// the top after seven shifts and the eighth folds in the polynomial, giving 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) {
      r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    t[i] = r;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// Does no length check; the caller must have four bytes there.
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  return std::uint64_t{get_u32(p)} | std::uint64_t{get_u32(p + 4)} << 32;
}
bool starts_with(std::span<const std::uint8_t> data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

struct Page {
  std::uint8_t flags;
  std::uint64_t granule;
  std::uint32_t serial;
  std::span<const std::uint8_t> segments;
  std::span<const std::uint8_t> data;
};

}  // namespace

// Ogg's variant starts at zero, works from the top bit and has no final inversion, so a common
// zlib CRC-32 would not match.
std::uint32_t ogg_crc(const std::uint8_t* data, std::size_t len) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < len; ++i) {
    crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
  }
  return crc;
}

// The granule starts at the pre-skip, because Ogg Opus positions count the skipped samples; the
// reader subtracts them again.
OggWriter::OggWriter(std::uint32_t serial, std::uint16_t pre_skip) : serial_(serial), granule_(pre_skip) {
  out_.reserve(16384);
  segments_.reserve(255);
  data_.reserve(8192);
  Bytes head;
  put_text(head, "OpusHead");
  head.push_back(1);
  head.push_back(1);
  put_u16(head, pre_skip);
  put_u32(head, 48000);
  put_u16(head, 0);
  head.push_back(0);
  // One segment entry is enough for a packet under 255 bytes; this header is 19.
  const std::uint8_t head_len = static_cast<std::uint8_t>(head.size());
  write_page(2, 0, std::span(&head_len, 1), head);
  Bytes tags;
  put_text(tags, "OpusTags");
  put_u32(tags, static_cast<std::uint32_t>(kVendor.size()));
  put_text(tags, kVendor);
  put_u32(tags, 0);
  // The same single entry limits the tags to 254 bytes, which leaves the vendor text at most 238.
  const std::uint8_t tags_len = static_cast<std::uint8_t>(tags.size());
  write_page(0, 0, std::span(&tags_len, 1), tags);
}

// The segment values must add up to the data size, and there can be at most 255 of them because
// their count is stored in one byte.
void OggWriter::write_page(std::uint8_t flags, std::uint64_t granule, std::span<const std::uint8_t> segments,
                           std::span<const std::uint8_t> data) {
  const std::size_t start = out_.size();
  put_text(out_, "OggS");
  out_.push_back(0);
  out_.push_back(flags);
  put_u64(out_, granule);
  put_u32(out_, serial_);
  put_u32(out_, sequence_);
  // The checksum is computed with its own field zeroed, then patched in at offset 22 of this page.
  // The offset counts from start because earlier pages sit in the same buffer.
  put_u32(out_, 0);
  out_.push_back(static_cast<std::uint8_t>(segments.size()));
  out_.insert(out_.end(), segments.begin(), segments.end());
  out_.insert(out_.end(), data.begin(), data.end());
  const std::uint32_t crc = ogg_crc(out_.data() + start, out_.size() - start);
  for (int i = 0; i < 4; ++i) {
    out_[start + 22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  ++sequence_;
}

void OggWriter::flush_pending(std::uint8_t flags) {
  write_page(flags, granule_, segments_, data_);
  segments_.clear();
  data_.clear();
  pending_packets_ = 0;
}

// A packet is described by 255s and a final smaller value: 600 bytes give 255, 255, 90, and 510
// give 255, 255, 0, as the zero is needed to mark the end. A packet must stay below 65025 bytes to
// fit one page.
void OggWriter::add_packet(std::span<const std::uint8_t> packet, std::uint32_t samples) {
  const std::size_t lacing = packet.size() / 255 + 1;
  // Flushing before the packet is added keeps it whole on one page, and leaves the newest packet
  // pending so that finish can put the end flag on its page.
  if (pending_packets_ > 0 && (pending_packets_ >= kPacketsPerPage || segments_.size() + lacing > 255)) {
    flush_pending(0);
  }
  for (std::size_t i = 0; i + 1 < lacing; ++i) {
    segments_.push_back(255);
  }
  segments_.push_back(static_cast<std::uint8_t>(packet.size() % 255));
  data_.insert(data_.end(), packet.begin(), packet.end());
  granule_ += samples;
  ++pending_packets_;
}

// A given end granule replaces the running sum and must include the pre-skip. With no packets
// pending, an empty page still carries the end flag.
Bytes OggWriter::finish(std::optional<std::uint64_t> end_granule) && {
  if (end_granule) {
    granule_ = *end_granule;
  }
  flush_pending(4);
  return std::move(out_);
}

std::string_view to_string(OggError e) {
  switch (e) {
    case OggError::NotOgg:
      return "not an Ogg file";
    case OggError::NotOpus:
      return "not an Ogg Opus voice message";
    case OggError::Damaged:
      return "a page of the file is damaged";
    case OggError::Truncated:
      return "the file is cut short";
  }
  return "not an Ogg file";
}

std::variant<OggOpusStream, OggError> read_ogg_opus(std::span<const std::uint8_t> file) {
  if (file.empty()) {
    return OggError::Truncated;
  }
  std::vector<Page> pages;
  std::size_t pos = 0;
  std::vector<std::uint8_t> scratch;
  while (pos < file.size()) {
    const auto rest = file.subspan(pos);
    // A short tail that matches the start of the magic counts as cut off, anything else as foreign
    // data.
    if (rest.size() < 4) {
      return std::memcmp(rest.data(), "OggS", rest.size()) == 0 ? OggError::Truncated : OggError::NotOgg;
    }
    if (!starts_with(rest, "OggS")) {
      return OggError::NotOgg;
    }
    if (rest.size() < 27) {
      return OggError::Truncated;
    }
    if (rest[4] != 0) {
      return OggError::NotOgg;
    }
    const std::size_t n = rest[26];
    if (rest.size() < 27 + n) {
      return OggError::Truncated;
    }
    std::size_t body = 0;
    for (std::size_t i = 0; i < n; ++i) {
      body += rest[27 + i];
    }
    const std::size_t page_len = 27 + n + body;
    if (rest.size() < page_len) {
      return OggError::Truncated;
    }
    // The page is copied because the checksum field must be zero while summing and the input is
    // read-only.
    scratch.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(page_len));
    std::fill(scratch.begin() + 22, scratch.begin() + 26, std::uint8_t{0});
    if (ogg_crc(scratch.data(), scratch.size()) != get_u32(rest.data() + 22)) {
      return OggError::Damaged;
    }
    pages.push_back(Page{rest[5], get_u64(rest.data() + 6), get_u32(rest.data() + 14), rest.subspan(27, n),
                         rest.subspan(27 + n, body)});
    pos += page_len;
  }

  const Page& first = pages.front();
  // The size test comes before the fixed offsets are read; the flags must be exactly the
  // start-of-stream bit.
  if (first.flags != 2 || first.data.size() < 19 || !starts_with(first.data, "OpusHead") || first.data[8] != 1 ||
      first.data[18] != 0) {
    return OggError::NotOpus;
  }
  OggOpusStream out;
  out.channels = first.data[9];
  if (out.channels != 1 && out.channels != 2) {
    return OggError::NotOpus;
  }
  out.pre_skip = static_cast<std::uint16_t>(first.data[10] | first.data[11] << 8);
  if (pages.size() < 2) {
    return OggError::Truncated;
  }
  if (pages[1].data.size() < 8 || !starts_with(pages[1].data, "OpusTags")) {
    return OggError::NotOpus;
  }
  // Without the end flag, a file cut exactly between two pages would pass as complete.
  if (pages.back().flags != 4) {
    return OggError::Truncated;
  }
  for (std::size_t p = 2; p < pages.size(); ++p) {
    const Page& page = pages[p];
    if (page.serial != first.serial || (page.flags & 1) != 0) {
      return OggError::NotOpus;
    }
    std::size_t offset = 0;
    std::size_t len = 0;
    // Values add up until one is below 255, which closes the packet; a lone 0 yields an empty
    // packet.
    for (std::uint8_t lace : page.segments) {
      len += lace;
      if (lace < 255) {
        out.packets.push_back(page.data.subspan(offset, len));
        offset += len;
        len = 0;
      }
    }
    // A page ending in 255 would continue its packet on the next page, which is not accepted.
    if (len != 0 || (!page.segments.empty() && page.segments.back() == 255)) {
      return OggError::NotOpus;
    }
  }
  const std::uint64_t granule = pages.back().granule;
  // A granule of 48312 with a pre-skip of 312 gives 48000 samples; the comparison prevents
  // unsigned wraparound.
  out.total_samples = granule > out.pre_skip ? granule - out.pre_skip : 0;
  return out;
}

// Takes the highest peak in each of 96 equal slices, or returns no bars for no peaks.
Bytes waveform_bars(std::span<const float> peaks) {
  const std::size_t n = peaks.size();
  if (n == 0) {
    return {};
  }
  Bytes bars(96);
  for (std::size_t i = 0; i < 96; ++i) {
    const std::size_t start = std::min(i * n / 96, n - 1);
    // Each slice covers at least one peak, so with fewer than 96 peaks neighbouring bars repeat:
    // with 3 peaks, each fills 32 bars.
    const std::size_t end = std::max(start + 1, std::min((i + 1) * n / 96, n));
    float value = peaks[start];
    for (std::size_t k = start + 1; k < end; ++k) {
      value = std::max(value, peaks[k]);
    }
    const double v = value > 1e-6f ? static_cast<double>(value) : 1e-6;  // also NaN
    const double db = 20.0 * std::log10(v);
    // Maps -50 dB to 0 and 0 dB to 255; a peak of 0.1 is -20 dB and gives 153.
    const double scaled = std::round(std::clamp((db + 50.0) / 50.0, 0.0, 1.0) * 255.0);
    bars[i] = static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0));
  }
  return bars;
}

}  // namespace tovrin::native::voice
