#pragma once

// The process-wide state of the capture chain, shared without locks between the capture hooks
// (the media library's audio thread) and the capture bridge calls (the application's threads).
// Every field another thread may read is an atomic; plain settings are relaxed stores read
// once per frame, so a configure that overlaps a frame is corrected by the next one.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "native/src/bridge_records.h"
#include "native/src/capture/chain.h"
#include "native/src/capture/strong_filter.h"

namespace tovrin::native {

struct CaptureHookState {
  CaptureHookState() : strong_control(denoise, strong) {}
  ~CaptureHookState() { chain.reset(); }

  // Settings.
  std::atomic<bool> enabled{false};
  std::atomic<bool> test_signal{false};
  std::atomic<bool> denoise{true};
  std::atomic<bool> agc{true};
  std::atomic<bool> gate{false};
  std::atomic<bool> target_level{false};
  std::atomic<bool> click_filter{true};
  std::atomic<bool> strong{false};
  std::atomic<bool> learning{true};
  std::atomic<std::uint8_t> compressor{1};
  std::atomic<float> gain{1.0f};
  std::atomic<float> gate_threshold{0.6f};
  std::atomic<std::uint32_t> gate_hold_frames{30};
  // Seed.
  std::atomic<float> seed_db{0};
  std::atomic<std::uint32_t> seed_generation{0};
  std::atomic<std::uint32_t> applied_generation{0};
  // Format and flags.
  std::atomic<bool> installed{false};
  std::atomic<std::int32_t> rate{0};
  std::atomic<std::int32_t> channels{0};
  // Counters.
  std::atomic<std::uint64_t> initializes{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> passed{0};
  std::atomic<std::uint64_t> gated{0};
  std::atomic<std::uint64_t> silent_frames{0};
  // Meters.
  std::atomic<float> in_peak{0};
  std::atomic<float> out_peak{0};
  std::atomic<std::uint32_t> in_peak_hold{0};
  std::atomic<float> gain_db{0};
  std::atomic<float> level_error_db{std::numeric_limits<float>::quiet_NaN()};
  // Hook thread only.
  std::unique_ptr<Chain> chain;
  std::uint64_t test_position = 0;

  StrongControl strong_control;
};

/// The one block of the process, created with the library and never freed.
CaptureHookState& capture_hook_state();

void capture_installed(CaptureHookState& s);
void capture_initialize(CaptureHookState& s, std::int32_t sample_rate, std::int32_t channels);
void capture_process(CaptureHookState& s, std::int32_t frames, std::int32_t capacity, float* samples);

void capture_configure(CaptureHookState& s, const CaptureSettings& settings);
CaptureState capture_state(CaptureHookState& s);
CaptureHealth capture_health(CaptureHookState& s);
std::optional<float> capture_gain(CaptureHookState& s);
std::optional<float> capture_level_error(CaptureHookState& s);
void capture_seed_gain(CaptureHookState& s, float gain_db);

}  // namespace tovrin::native
