// Bounded random-input tests with a fixed seed: the decoder and the entries never crash, never
// read outside a buffer (the sanitizers watch), and every malformed buffer fails its call.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "native/src/bridge_calls.h"
#include "native/src/capture/capture_hook_state.h"
#include "native/src/capture/render_hook.h"
#include "native/tests/bridge_harness.h"

namespace tovrin::native {
namespace {

using namespace testing;

Bytes random_bytes(std::mt19937& rng, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes b(len(rng));
  // Small counts are likelier than random 32-bit ones, so the decoder gets past the first field.
  for (auto& v : b) {
    v = static_cast<std::uint8_t>(rng() % 4 == 0 ? byte(rng) % 4 : byte(rng));
  }
  return b;
}

template <typename T>
void decode_must_not_misbehave(const Bytes& b) {
  try {
    Decoder d(b.data(), b.size());
    T v = read_value<T>(d);
    d.finish(static_cast<std::int64_t>(b.size()));
    // What decoded cleanly encodes back to the same bytes, up to lenient booleans and flags.
    EXPECT_EQ(encode_value(v).size(), b.size());
  } catch (const DecodeFailure&) {
  }
}

TEST(Fuzz, DecodingRandomBuffers) {
  std::mt19937 rng(20261215);
  for (int i = 0; i < 1500; ++i) {
    Bytes b = random_bytes(rng, 48);
    decode_must_not_misbehave<CaptureSettings>(b);
    decode_must_not_misbehave<AudioEndpointSnapshot>(b);
    decode_must_not_misbehave<std::vector<EndpointState>>(b);
    decode_must_not_misbehave<VoiceNoteEvent>(b);
    decode_must_not_misbehave<PttEvent>(b);
    decode_must_not_misbehave<std::vector<PttBinding>>(b);
    decode_must_not_misbehave<std::optional<PttKey>>(b);
    decode_must_not_misbehave<ChildState>(b);
    decode_must_not_misbehave<MicConsent>(b);
    decode_must_not_misbehave<StreamSinkPort>(b);
    decode_must_not_misbehave<std::vector<std::int16_t>>(b);
    decode_must_not_misbehave<RenderRecording>(b);
  }
}

// The parameter bytes of the calls this library serves; every other length is malformed.
std::optional<std::size_t> fixed_argument_size(std::string_view call) {
  if (call == "capture_chain_configure")
    return 21;
  if (call == "capture_chain_seed_gain")
    return 4;
  if (call == "capture_chain_set_learning")
    return 1;
  if (call == "render_chain_configure")
    return 5;
  if (call == "process_state")
    return 4;
  if (call == "init_app" || call == "voice_note_cancel" || call == "voice_note_finish" ||
      call == "capture_chain_gain" || call == "capture_chain_health" || call == "capture_chain_level_error" ||
      call == "capture_chain_state" || call == "capture_chain_strong_reset" || call == "capture_chain_strong_state" ||
      call == "render_chain_state" || call == "render_record_take") {
    return 0;
  }
  return std::nullopt;  // variable-length arguments: random bytes rarely decode
}

// Calls that act on the world outside the process (files, devices, input hooks, threads that
// record): random arguments that happen to decode must not reach them.
bool touches_the_outside(std::string_view call) {
  static const std::set<std::string_view> calls = {
      "duck_watch_start",      "endpoint_set_mute",      "endpoint_set_volume", "mic_probe_start",
      "ptt_capture",           "ptt_capture_shortcut",   "ptt_watch",           "registry_write_bytes",
      "registry_write_string", "set_ducking_preference", "test_tone_play",      "voice_note_start",
      "voice_note_decode"};
  return calls.count(call) != 0;
}

void expect_well_formed(const Bytes& message, bool may_succeed) {
  ASSERT_FALSE(message.empty());
  if (message[0] == 3) {
    Decoder d(message.data() + 1, message.size() - 1);
    EXPECT_NO_THROW(d.text());
    EXPECT_EQ(d.remaining(), 0u);
  } else {
    EXPECT_EQ(message[0], 0);
    EXPECT_TRUE(may_succeed);
  }
}

TEST(Fuzz, CallingEveryEntryWithRandomBuffers) {
  std::mt19937 rng(47);
  std::vector<std::pair<std::int64_t, bool>> ports;
  for (int i = 0; i < 3000; ++i) {
    std::int32_t id = static_cast<std::int32_t>(rng() % 50) - 1;  // -1..48
    const CallEntry* call = find_call(id);
    Bytes args = random_bytes(rng, 30);
    if (call && touches_the_outside(call->name)) {
      continue;
    }
    if (call && rng() % 3 == 0) {
      if (auto size = fixed_argument_size(call->name)) {
        args.resize(*size);  // well-formed by length; contents stay random
      }
    }
    bool may_succeed = false;
    if (call) {
      auto size = fixed_argument_size(call->name);
      // A variable-length parameter list may decode from random bytes; its body then answers.
      may_succeed = size ? *size == args.size() : true;
    }
    // The capture settings are the process's own: keep the test signal and chain state sane.
    if (call && call->name == "capture_chain_configure" && args.size() == 21) {
      args[5] = 0;
    }
    if (call && call->kind == CallKind::Async) {
      ports.emplace_back(call_async(id, args), may_succeed);
    } else {
      SCOPED_TRACE(call ? call->name : "out of range");
      expect_well_formed(call_sync(id, args), may_succeed && call);
    }
  }
  for (auto [port, may_succeed] : ports) {
    expect_well_formed(wait_one(port), may_succeed);
  }
}

TEST(Fuzz, HooksGivenRandomFormatsAndSizes) {
  std::mt19937 rng(480);
  CaptureHookState capture;
  RenderHookState render;
  CaptureSettings settings;
  settings.enabled = true;
  capture_configure(capture, settings);
  render_configure(render, true, 12.0f);
  const int rates[] = {48000, 44100, 16000, 32000, 0, -48000, 96000};
  std::vector<float> buffer(2048);
  for (int i = 0; i < 1500; ++i) {
    int rate = rates[rng() % 7];
    int channels = static_cast<int>(rng() % 4) - 1;
    if (rng() % 8 == 0) {
      capture_initialize(capture, rate, channels);
      render_initialize(render, rate, channels);
    }
    int frames = rng() % 2 ? (rng() % 2 ? 480 : 160) : static_cast<int>(rng() % 1200) - 100;
    int capacity = static_cast<int>(rng() % 1100) - 50;
    int usable = std::max(capacity, 0);
    for (auto& v : buffer) {
      v = static_cast<float>(static_cast<int>(rng() % 65536) - 32768);
    }
    // The buffer is exactly `capacity` long, so any read or write past it is caught.
    std::vector<float> exact(buffer.begin(), buffer.begin() + usable);
    std::vector<float> before = exact;
    capture_process(capture, frames, capacity, exact.empty() ? nullptr : exact.data());
    bool capture_ran = capture.chain && frames == 480 && capacity >= 480;
    if (!capture_ran) {
      EXPECT_EQ(exact, before);
    }
    exact = before;
    render_process(render, frames, capacity, exact.empty() ? nullptr : exact.data());
  }
  CaptureState state = capture_state(capture);
  EXPECT_EQ(state.frames + state.passed, 1500u);
  EXPECT_EQ(render_state(render).frames + render_state(render).passed, 1500u);
}

}  // namespace
}  // namespace tovrin::native
