/*
 * Takes one normalised 480-sample frame through the capture stages in place. The order is fixed:
 * high-pass, noise suppression, click filter, one of three gain branches with the compressor,
 * limiter, then gate and fade. suppress() also yields the voice probability that steers later
 * stages up to the gate, so it comes before them. New settings count only once apply() has run,
 * and it touches the compressor or gate only when their own settings changed.
 */
#include "native/src/capture/chain.h"

#include <algorithm>
#include <cmath>

namespace tovrin::native {

ChainSettings Chain::sanitize(ChainSettings s) {
  s.gain = std::isfinite(s.gain) ? std::clamp(s.gain, 0.0f, 4.0f) : 1.0f;
  if (s.gate) {
    s.gate_threshold = std::isfinite(s.gate_threshold) ? std::clamp(s.gate_threshold, 0.1f, 0.95f) : 0.6f;
    s.gate_hold_frames = std::min<std::uint32_t>(s.gate_hold_frames, 100);
    s.gate_open_run = std::min<std::uint32_t>(s.gate_open_run, 10);
  }
  return s;
}

namespace {

float compressor_threshold(std::uint8_t mode, bool target_level) {
  if (!target_level) {
    return -24.0f;
  }
  return mode == 2 ? -15.0f : -12.0f;
}

}  // namespace

Chain::Chain(const ChainSettings& settings) : applied_(sanitize(settings)) {
  compressor_.set_mode(applied_.compressor);
  compressor_.set_threshold_db(compressor_threshold(applied_.compressor, applied_.target_level));
  gate_.reset(applied_.gate, applied_.gate_threshold, applied_.gate_hold_frames, applied_.gate_open_run);
}

Chain::~Chain() {
  release_link(link_);
}

void Chain::apply(const ChainSettings& raw) {
  ChainSettings s = sanitize(raw);
  const ChainSettings& a = applied_;
  bool flags_same = s.denoise == a.denoise && s.agc == a.agc && s.target_level == a.target_level &&
                    s.learning == a.learning && s.click_filter == a.click_filter && s.strong == a.strong;
  bool gate_values_same = s.gate_threshold == a.gate_threshold && s.gate_hold_frames == a.gate_hold_frames &&
                          s.gate_open_run == a.gate_open_run;
  // Gate values count only while the gate is on. Both sides are sanitised, so no NaN can make
  // equal settings look different at every frame.
  if (flags_same && s.compressor == a.compressor && s.gate == a.gate && s.gain == a.gain &&
      (!s.gate || gate_values_same)) {
    return;
  }
  if (s.compressor != a.compressor) {
    compressor_.set_mode(s.compressor);
  }
  if (s.compressor != a.compressor || s.target_level != a.target_level) {
    compressor_.set_threshold_db(compressor_threshold(s.compressor, s.target_level));
  }
  if (s.gate != a.gate || (s.gate && !gate_values_same)) {
    gate_.reset(s.gate, s.gate_threshold, s.gate_hold_frames, s.gate_open_run);
  }
  // Must stay last, because a refers to applied_ and the comparisons above need the old values.
  applied_ = s;
}

void Chain::clear_strong_ring() {
  for (auto& slot : ring_) {
    slot.fill(0.0f);
  }
  ring_p_.fill(0.0f);
}

void Chain::warm_up() {
  scratch_.fill(0.0f);
  warm_up_.process(scratch_.data(), scratch_.data());
}

float Chain::run_standard(StandardFilter& filter, const float* in, float* out) {
  return filter.process_normalised(in, out);
}

float Chain::suppress(float* frame, StrongControl& strong) {
  const ChainSettings& s = applied_;
  if (!s.denoise) {
    // With suppression off the gate still needs a probability, so the probe filter writes to
    // scratch and leaves the frame alone. With the gate off too, 1 is returned.
    if (s.gate) {
      return run_standard(probe_, frame, scratch_.data());
    }
    return 1.0f;
  }
  if (!(s.strong && link_)) {
    return run_standard(main_, frame, frame);
  }
  // The standard filter's frame of this moment waits in the ring as the stand-in for a late
  // worker, delayed by the worker's latency so that both paths line up.
  std::uint32_t w = ring_write_;
  ring_p_[w] = run_standard(main_, frame, ring_[w].data());
  std::uint64_t lag = link_->latency_frames == 0 ? 0 : link_->latency_frames - 1;
  std::uint32_t l = static_cast<std::uint32_t>(std::min<std::uint64_t>(lag, 7));
  // Steps back latency - 1 frames, at most 7 as the ring has 8 slots. A latency of 3 with w = 1
  // gives (1 + 8 - 2) % 8 = 7.
  std::uint32_t from = (w + 8 - l) % 8;
  ring_write_ = (w + 1) % 8;
  if (strong.hand_over(*link_, frame, worker_out_.data())) {
    std::copy(worker_out_.begin(), worker_out_.end(), frame);
  } else {
    std::copy(ring_[from].begin(), ring_[from].end(), frame);
  }
  // The probability belongs to the delayed frame, whichever path supplied the audio, so the click
  // filter and gate judge the sound they are given.
  return ring_p_[from];
}

void Chain::run(float* frame, StrongControl& strong) {
  const ChainSettings& s = applied_;
  high_pass_.process(frame, kFrameSize);

  float p = suppress(frame, strong);
  last_p_ = p;
  bool suppressed = s.denoise;

  if (s.denoise && s.click_filter) {
    click_.process(frame, p);
  } else {
    click_.clear_pending();
  }

  if (s.target_level && s.agc) {
    // A gain of 1 gives -18, 4 gives 6 * (2 - 1) - 18 = -12, and 0 gives -24. That target alone
    // would not mute the frame, hence the explicit fill for a gain of 0.
    float target = std::clamp(6.0f * (std::sqrt(s.gain) - 1.0f), -6.0f, 6.0f) - 18.0f;
    float g = level_.process(frame, suppressed || !s.learning, s.learning ? p : 0.0f, target);
    level_.apply(frame, g);
    if (s.gain == 0.0f) {
      std::fill(frame, frame + kFrameSize, 0.0f);
    }
    compressor_.process(frame, kFrameSize);
  } else if (s.target_level) {
    // The returned gain is dropped: the level control is still fed each frame, but only the manual
    // gain is applied.
    level_.process(frame, suppressed || !s.learning, s.learning ? p : 0.0f, -18.0f);
    compressor_.process(frame, kFrameSize);
    apply_manual_gain(frame, kFrameSize, s.gain);
  } else {
    float g = detector_.process(frame, suppressed, p, !s.learning);
    if (s.agc && g != 1.0f) {
      for (std::size_t i = 0; i < kFrameSize; ++i) {
        frame[i] *= g;
      }
    }
    compressor_.process(frame, kFrameSize);
    apply_manual_gain(frame, kFrameSize, s.gain);
  }

  limiter_.process(frame, nullptr, kFrameSize);

  gate_open_ = gate_.process(frame, p);
  fade_.process(frame, gate_open_);
}

}  // namespace tovrin::native
