/*
 * Placeholder bodies for the capture and render chain calls: each ignores its arguments and passes
 * its own name to not_available. Those with a result have no return statement, so they depend on
 * not_available leaving by an exception or otherwise not returning. Were it to return, they would
 * run off their end, which is undefined behaviour.
 */
#include "native/src/call_bodies.h"

namespace tovrin::native::calls {
void capture_chain_configure(CaptureSettings) {
  not_available("capture_chain_configure");
}
std::optional<float> capture_chain_gain() {
  not_available("capture_chain_gain");
}
CaptureHealth capture_chain_health() {
  not_available("capture_chain_health");
}
std::optional<float> capture_chain_level_error() {
  not_available("capture_chain_level_error");
}
void capture_chain_seed_gain(float) {
  not_available("capture_chain_seed_gain");
}
void capture_chain_set_learning(bool) {
  not_available("capture_chain_set_learning");
}
CaptureState capture_chain_state() {
  not_available("capture_chain_state");
}
void capture_chain_strong_reset() {
  not_available("capture_chain_strong_reset");
}
std::uint8_t capture_chain_strong_state() {
  not_available("capture_chain_strong_state");
}
void render_chain_configure(bool, float) {
  not_available("render_chain_configure");
}
RenderState render_chain_state() {
  not_available("render_chain_state");
}
}  // namespace tovrin::native::calls
