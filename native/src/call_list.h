#pragma once

// The bridge description both sides are built from: every call by name, in id order (the
// byte-wise order of the names, from 1), with its mode and whether its error replies carry a
// text. The library and the application derive the same fingerprint from it.

#include <array>
#include <cstdint>
#include <string_view>

namespace tovrin::native {

struct CallInfo {
  std::string_view name;
  bool sync;
  bool fallible;
  bool streaming;
};

inline constexpr int kCallCount = 47;

// clang-format off
inline constexpr std::array<CallInfo, kCallCount> kCallList{{
    {"activity_sample",            false, false, false},
    {"audio_default_input",        false, true,  false},
    {"audio_default_output",       false, true,  false},
    {"audio_sessions_snapshot",    false, true,  false},
    {"capture_chain_configure",    true,  false, false},
    {"capture_chain_gain",         true,  false, false},
    {"capture_chain_health",       true,  false, false},
    {"capture_chain_level_error",  true,  false, false},
    {"capture_chain_seed_gain",    true,  false, false},
    {"capture_chain_set_learning", true,  false, false},
    {"capture_chain_state",        true,  false, false},
    {"capture_chain_strong_reset", true,  false, false},
    {"capture_chain_strong_state", true,  false, false},
    {"capture_endpoints",          false, true,  false},
    {"duck_watch_start",           false, true,  true},
    {"duck_watch_stop",            false, false, false},
    {"ducking_preference",         true,  true,  false},
    {"endpoint_set_mute",          false, true,  false},
    {"endpoint_set_volume",        false, true,  false},
    {"endpoint_state",             false, true,  false},
    {"foreground_process_name",    false, false, false},
    {"init_app",                   false, false, false},
    {"input_idle_millis",          false, false, false},
    {"mic_consent",                true,  false, false},
    {"mic_probe_read",             true,  false, false},
    {"mic_probe_start",            false, true,  false},
    {"mic_probe_stop",             false, false, false},
    {"process_state",              true,  false, false},
    {"ptt_capture",                true,  true,  true},
    {"ptt_capture_shortcut",       true,  true,  true},
    {"ptt_label",                  true,  false, false},
    {"ptt_stop",                   true,  false, false},
    {"ptt_watch",                  true,  true,  true},
    {"registry_read_bytes",        false, true,  false},
    {"registry_read_string",       false, true,  false},
    {"registry_write_bytes",       false, true,  false},
    {"registry_write_string",      false, true,  false},
    {"render_chain_configure",     true,  false, false},
    {"render_chain_state",         true,  false, false},
    {"render_record_start",        true,  false, false},
    {"render_record_take",         true,  false, false},
    {"set_ducking_preference",     false, true,  false},
    {"test_tone_play",             false, true,  false},
    {"voice_note_cancel",          true,  false, false},
    {"voice_note_decode",          false, true,  false},
    {"voice_note_finish",          true,  false, false},
    {"voice_note_start",           true,  true,  true},
}};
// clang-format on

/// The id of a call by name, 0 when there is none.
constexpr std::int32_t call_id(std::string_view name) {
  for (std::size_t i = 0; i < kCallList.size(); ++i) {
    if (kCallList[i].name == name) {
      return static_cast<std::int32_t>(i + 1);
    }
  }
  return 0;
}

// Bump with any change of a record layout; the call list's own shape is hashed below.
inline constexpr std::string_view kRecordLayoutVersion = "records-1";

constexpr std::uint32_t fnv1a(std::uint32_t h, std::string_view s) {
  for (char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

/// The fingerprint of this description.
constexpr std::uint32_t description_hash() {
  std::uint32_t h = fnv1a(2166136261u, kRecordLayoutVersion);
  for (const auto& c : kCallList) {
    h = fnv1a(h, c.name);
    h = fnv1a(h, c.sync ? "s" : "a");
    h = fnv1a(h, c.fallible ? "f" : "i");
  }
  return h;
}

inline constexpr std::uint32_t kContentHash = description_hash();

}  // namespace tovrin::native
