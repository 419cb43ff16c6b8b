#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovrin::stream {

/// A local recording request; read from the live link, never written by the helper.
struct RecordSpec {
  std::string folder;
  bool default_folder = false;
  std::string title;
  std::uint64_t cap_mb = 0;
  bool voices = false;
  bool mic = false;
  std::optional<std::string> mic_device;
  bool friends_open = false;
  bool mic_open = false;
  std::uint32_t seq = 0;
  bool operator==(const RecordSpec&) const = default;
};

}  // namespace tovrin::stream
