#pragma once

#include <cstdint>
#include <string_view>

namespace tovrin::stream {

/// Why a recording stopped; the numbers are the wire codes.
enum class RecordStop : std::uint8_t {
  Asked = 0,
  Folder = 1,
  DiskFull = 2,
  SizeLimit = 3,
  TooSlow = 4,
  NoAac = 5,
  StreamEnded = 6,
  Write = 7,
};

constexpr std::string_view wire_name(RecordStop stop) {
  constexpr std::string_view kNames[] = {"asked",    "folder", "disk_full",    "size_limit",
                                         "too_slow", "no_aac", "stream_ended", "write"};
  return kNames[static_cast<std::size_t>(stop)];
}

}  // namespace tovrin::stream
