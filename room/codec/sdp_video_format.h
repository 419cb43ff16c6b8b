#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::room {

/// A video format as the session description names it: codec name, its parameters and, for
/// layered codecs, the scalability modes it serves.
struct SdpVideoFormat {
  std::string name;
  std::map<std::string, std::string> parameters;
  std::vector<std::string> scalability_modes;
  bool operator==(const SdpVideoFormat&) const = default;
};

/// ASCII case-insensitive equality of two names.
bool equals_ignoring_case(std::string_view a, std::string_view b);

/// The same codec: the same name ignoring case and, per codec, the same profile (H.264 also the
/// same packetization mode).
bool is_same_codec(const SdpVideoFormat& a, const SdpVideoFormat& b);

/// Among the listed formats of the same codec name, the one sharing the most parameters.
std::optional<SdpVideoFormat> closest_format(const SdpVideoFormat& wanted, const std::vector<SdpVideoFormat>& list);

/// The H.264 format of a profile ("42e0", "4200", "4d00", "640c", "6400") at level 5.2.
SdpVideoFormat h264_format(std::string_view profile, std::string_view packetization_mode);

}  // namespace tovrin::room
