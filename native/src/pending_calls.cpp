// Bodies of the calls whose modules are not in this library yet: each answers a failure
// message naming the call. A module replaces its stubs here by its own definitions.

#include "native/src/call_bodies.h"

namespace tovrin::native::calls {

std::optional<std::string> activity_sample() {
  not_available("activity_sample");
}
Result<void> duck_watch_start(Sink /*sink*/) {
  not_available("duck_watch_start");
}
void duck_watch_stop() {
  not_available("duck_watch_stop");
}
Result<std::optional<std::uint32_t>> ducking_preference() {
  not_available("ducking_preference");
}
MicConsent mic_consent(std::string /*program_path*/) {
  not_available("mic_consent");
}
std::vector<ProbeReading> mic_probe_read() {
  not_available("mic_probe_read");
}
Result<std::vector<ProbeMic>> mic_probe_start(std::vector<std::string> /*exclude*/, bool /*allow_bluetooth*/) {
  not_available("mic_probe_start");
}
void mic_probe_stop() {
  not_available("mic_probe_stop");
}
Result<void> ptt_capture(Sink /*sink*/) {
  not_available("ptt_capture");
}
Result<void> ptt_capture_shortcut(Sink /*sink*/) {
  not_available("ptt_capture_shortcut");
}
std::string ptt_label(PttKey /*key*/) {
  not_available("ptt_label");
}
void ptt_stop() {
  not_available("ptt_stop");
}
Result<void> ptt_watch(std::optional<PttKey> /*key*/, std::vector<PttBinding> /*bindings*/, Sink /*sink*/) {
  not_available("ptt_watch");
}
Result<std::optional<Bytes>> registry_read_bytes(std::string /*key_path*/, std::string /*value_name*/) {
  not_available("registry_read_bytes");
}
Result<std::optional<std::string>> registry_read_string(std::string /*key_path*/, std::string /*value_name*/) {
  not_available("registry_read_string");
}
Result<void> registry_write_bytes(std::string /*key_path*/, std::string /*value_name*/,
                                  std::optional<Bytes> /*value*/) {
  not_available("registry_write_bytes");
}
Result<void> registry_write_string(std::string /*key_path*/, std::string /*value_name*/,
                                   std::optional<std::string> /*value*/) {
  not_available("registry_write_string");
}
Result<void> set_ducking_preference(std::optional<std::uint32_t> /*value*/) {
  not_available("set_ducking_preference");
}

}  // namespace tovrin::native::calls
