#pragma once

#include <cstdint>
#include <optional>

#include "app/platform/audio_health_io.h"
#include "app/voice/health_finding.h"

namespace tovrin::app {

/// One reading of the devices, taken once a second during a call.
struct HealthSample {
  std::int64_t atMs = 0;  // monotonic
  bool transmitting = false;
  std::optional<CaptureHealthCounts> capture;
  std::optional<EndpointHealth> mic;
  std::optional<EndpointHealth> speaker;
  Consent consent;
  /// No microphone chosen and none listed.
  bool noMicrophone = false;
};

/// Turns samples into at most one device finding: the microphone muted, at zero, without
/// frames, silent or blocked, and a speaker muted or at zero when first read after arming.
class HealthRules {
 public:
  static constexpr std::int64_t kNoFramesHoldMs = 5000;
  static constexpr std::int64_t kSilenceHoldMs = 30000;

  /// The microphone's finding when it has one, else the speaker's, else none.
  std::optional<HealthFinding> feed(const HealthSample& sample);
  /// Restarts the counters; `device`: the microphone counts as not heard; `speaker`: the
  /// speaker is judged anew at its next reading.
  void rearm(bool device, bool speaker);
  /// Forgets the frame counts and times only.
  void restart();

 private:
  std::optional<HealthFinding> judgeSpeaker(const HealthSample& sample);
  std::optional<HealthFinding> micFinding(const HealthSample& sample);

  std::optional<std::int64_t> lastFrames_;
  std::optional<std::int64_t> baselineFrames_;
  std::optional<std::int64_t> framesMovedAtMs_;
  std::optional<std::int64_t> soundAtMs_;
  bool heard_ = false;
  bool speakerJudged_ = false;
  std::optional<HealthFinding> speakerFinding_;
};

}  // namespace tovrin::app
