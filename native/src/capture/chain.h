#pragma once

#include <array>
#include <cstdint>

#include "native/src/capture/click_filter.h"
#include "native/src/capture/dsp_common.h"
#include "native/src/capture/dynamics.h"
#include "native/src/capture/gate.h"
#include "native/src/capture/high_pass.h"
#include "native/src/capture/level_stages.h"
#include "native/src/capture/standard_filter.h"
#include "native/src/capture/strong_filter.h"

namespace tovrin::native {

/// The snapshot of the settings the capture hook hands to the chain at every frame.
struct ChainSettings {
  bool gate = false;
  float gate_threshold = 0;
  std::uint32_t gate_hold_frames = 0;
  std::uint32_t gate_open_run = 3;
  float gain = 1.0f;
  bool denoise = false;
  bool agc = false;
  bool target_level = false;
  bool learning = true;
  bool click_filter = false;
  bool strong = false;
  std::uint8_t compressor = 1;
};

/// The processing chain of one stream format (48 kHz mono, 480-sample frames). Everything is
/// allocated when it is built; processing a frame allocates nothing. Touched only by the
/// capture hooks.
class Chain {
 public:
  explicit Chain(const ChainSettings& settings);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  void apply(const ChainSettings& settings);
  /// Runs the stages on one normalised frame in place.
  void run(float* frame, StrongControl& strong);
  void warm_up();

  const ChainSettings& applied() const { return applied_; }
  bool gate_open() const { return gate_open_; }
  LevelControl& level_control() { return level_; }
  LevelDetector& level_detector() { return detector_; }
  StrongLink*& strong_link() { return link_; }
  void clear_strong_ring();
  float last_voice_probability() const { return last_p_; }
  const Compressor& compressor() const { return compressor_; }
  const Gate& gate() const { return gate_; }

 private:
  static ChainSettings sanitize(ChainSettings s);
  float suppress(float* frame, StrongControl& strong);
  float run_standard(StandardFilter& filter, const float* in, float* out);

  HighPass high_pass_;
  StandardFilter main_;
  StandardFilter warm_up_;
  StandardFilter probe_;
  std::array<std::array<float, kFrameSize>, 8> ring_{};
  std::array<float, 8> ring_p_{};
  std::uint32_t ring_write_ = 0;
  StrongLink* link_ = nullptr;
  std::array<float, kFrameSize> scratch_{};
  std::array<float, kFrameSize> worker_out_{};
  ClickFilter click_;
  LevelDetector detector_;
  LevelControl level_;
  Compressor compressor_;
  Limiter limiter_;
  Gate gate_;
  GateFade fade_;
  bool gate_open_ = true;
  float last_p_ = 1.0f;
  ChainSettings applied_;
};

}  // namespace tovrin::native
