/*
 * Compares and picks video formats negotiated in SDP. `is_same_codec` decides whether two formats
 * are interchangeable, filling in defaults for absent parameters, while `closest_format` only
 * ranks formats of one name by how many parameters match exactly. The two can therefore disagree:
 * a closest format need not be the same codec.
 */
#include "room/codec/sdp_video_format.h"

#include <cctype>

namespace tovrin::room {
namespace {

std::string param(const SdpVideoFormat& f, const std::string& key, const std::string& fallback) {
  auto it = f.parameters.find(key);
  return it == f.parameters.end() ? fallback : it->second;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The profile part of "profile-level-id": profile_idc and the constraint byte with the level left out.
// Constrained baseline has the constraint-set-1 bit, which is how its several spellings agree.
std::string h264_profile(const SdpVideoFormat& f) {
  // The level digits are never compared, so "42e01f" and "42e034" give the same profile. An absent
  // id reads as constrained baseline.
  const auto id = lower(param(f, "profile-level-id", "42e01f"));
  if (id.size() != 6) {
    return id;
  }
  const auto idc = id.substr(0, 2);
  const auto iop = std::stoi(id.substr(2, 2), nullptr, 16);
  if (idc == "42" || idc == "4d" || idc == "58") {
    // "42e01f" has constraint byte 0xe0, which contains 0x40, and gives "cb"; "42001f" has 0x00
    // and stays "42".
    return (iop & 0x40) != 0 ? "cb" : idc;
  }
  if (idc == "64") {
    // Both bits are needed: "640c34" is constrained high, "640034" plain high.
    return (iop & 0x0c) == 0x0c ? "ch" : "64";
  }
  return idc;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_same_codec(const SdpVideoFormat& a, const SdpVideoFormat& b) {
  if (!equals_ignoring_case(a.name, b.name)) {
    return false;
  }
  const auto name = lower(a.name);
  if (name == "h264") {
    return h264_profile(a) == h264_profile(b) &&
           param(a, "packetization-mode", "0") == param(b, "packetization-mode", "0");
  }
  if (name == "vp9") {
    return param(a, "profile-id", "0") == param(b, "profile-id", "0");
  }
  if (name == "av1") {
    return param(a, "profile", "0") == param(b, "profile", "0");
  }
  return true;
}

std::optional<SdpVideoFormat> closest_format(const SdpVideoFormat& wanted, const std::vector<SdpVideoFormat>& list) {
  std::optional<SdpVideoFormat> best;
  // Starts below zero so that a format with the right name wins even when it shares no parameter.
  int best_shared = -1;
  for (const auto& f : list) {
    if (!equals_ignoring_case(f.name, wanted.name)) {
      continue;
    }
    int shared = 0;
    for (const auto& [key, value] : wanted.parameters) {
      auto it = f.parameters.find(key);
      if (it != f.parameters.end() && it->second == value) {
        ++shared;
      }
    }
    // Strictly greater, so the earlier entry wins a tie and the list's order acts as preference.
    if (shared > best_shared) {
      best_shared = shared;
      best = f;
    }
  }
  return best;
}

SdpVideoFormat h264_format(std::string_view profile, std::string_view packetization_mode) {
  // The level byte is hexadecimal: 0x34 is 52, level 5.2, so "42e0" becomes "42e034".
  return {"H264",
          {{"profile-level-id", std::string(profile) + "34"},
           {"level-asymmetry-allowed", "1"},
           {"packetization-mode", std::string(packetization_mode)}},
          {}};
}

}  // namespace tovrin::room
