// Bodies of the calls whose modules are not in this library yet: each answers a failure
// message naming the call. A module replaces its stubs here by its own definitions.

#include "native/src/call_bodies.h"

namespace tovrin::native::calls {

std::optional<std::string> activity_sample() {
  not_available("activity_sample");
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

}  // namespace tovrin::native::calls
