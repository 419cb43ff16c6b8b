#pragma once

// The Ogg Opus container of voice notes: one logical stream, 48 kHz, one Opus packet per page
// slot, written in memory and read from memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "native/src/wire_codec.h"

namespace tovrin::native::voice {

inline constexpr std::string_view kVendor = "tovrin";
inline constexpr int kPacketsPerPage = 50;

/// CRC-32 of Ogg pages: polynomial 0x04C11DB7, MSB first, initial 0, no final inversion.
std::uint32_t ogg_crc(const std::uint8_t* data, std::size_t len);

class OggWriter {
 public:
  OggWriter(std::uint32_t serial, std::uint16_t pre_skip);
  void add_packet(std::span<const std::uint8_t> packet, std::uint32_t samples);
  /// Writes the last page (also when no packet is pending) and hands over the file. The last
  /// granule may be set below the samples of the packets, to trim encoder padding at the end.
  Bytes finish(std::optional<std::uint64_t> end_granule = std::nullopt) &&;

 private:
  void write_page(std::uint8_t flags, std::uint64_t granule, std::span<const std::uint8_t> segments,
                  std::span<const std::uint8_t> data);
  void flush_pending(std::uint8_t flags);

  Bytes out_;
  std::vector<std::uint8_t> segments_;
  Bytes data_;
  std::uint32_t serial_;
  std::uint32_t sequence_ = 0;
  std::uint64_t granule_;
  int pending_packets_ = 0;
};

enum class OggError { NotOgg, NotOpus, Damaged, Truncated };
std::string_view to_string(OggError e);

struct OggOpusStream {
  std::vector<std::span<const std::uint8_t>> packets;  // slices of the input
  std::uint64_t total_samples = 0;
  std::uint16_t pre_skip = 0;
  std::uint8_t channels = 0;
};

std::variant<OggOpusStream, OggError> read_ogg_opus(std::span<const std::uint8_t> file);

/// 96 bytes of bars from per-packet peaks (linear), none for no peaks.
Bytes waveform_bars(std::span<const float> peaks);

}  // namespace tovrin::native::voice
