/*
 * Judges one sample at a time and returns at most one finding, the microphone's before the
 * speaker's. Frame counts and times from earlier samples show how long a state has lasted.
 */
#include "app/voice/health_rules.h"

#include <algorithm>

namespace tovrin::app {

namespace {

constexpr double kZeroVolume = 0.02;
constexpr std::int64_t kFrameMs = 10;

}  // namespace

std::optional<HealthFinding> HealthRules::feed(const HealthSample& sample) {
  // Runs even when a microphone finding wins, so the speaker's first reading and later changes are
  // not missed.
  const auto speaker = judgeSpeaker(sample);
  const auto mic = micFinding(sample);
  return mic ? mic : speaker;
}

void HealthRules::rearm(bool device, bool speaker) {
  restart();
  if (device) {
    heard_ = false;
  }
  if (speaker) {
    speakerJudged_ = false;
    speakerFinding_.reset();
  }
}

// Keeps heard_: only rearm() for a new device lets silence be reported again after sound was
// heard.
void HealthRules::restart() {
  lastFrames_.reset();
  baselineFrames_.reset();
  framesMovedAtMs_.reset();
  soundAtMs_.reset();
}

std::optional<HealthFinding> HealthRules::judgeSpeaker(const HealthSample& sample) {
  if (!sample.speaker) {
    return speakerFinding_;
  }
  std::optional<HealthFinding> now;
  if (sample.speaker->muted) {
    now = HealthFinding::speakerMuted;
  } else if (sample.speaker->volume <= kZeroVolume) {
    now = HealthFinding::speakerVolumeZero;
  }
  // Only a fault present at the first reading is reported; a speaker muted later stays unreported
  // until rearm().
  if (!speakerJudged_) {
    speakerJudged_ = true;
    speakerFinding_ = now;
    return now;
  }
  if (!speakerFinding_) {
    return std::nullopt;
  }
  if (now == speakerFinding_) {
    return now;
  }
  // Once the user changed it, the speaker is theirs to set.
  speakerFinding_.reset();
  return std::nullopt;
}

std::optional<HealthFinding> HealthRules::micFinding(const HealthSample& sample) {
  if (!sample.transmitting || sample.noMicrophone) {
    restart();
    return std::nullopt;
  }
  if (sample.mic && sample.mic->muted) {
    return HealthFinding::micMuted;
  }
  if (sample.mic && sample.mic->volume <= kZeroVolume) {
    return HealthFinding::micVolumeZero;
  }
  bool stuck = false;
  bool zeroSilence = false;
  if (sample.capture) {
    const std::int64_t frames = sample.capture->frames;
    if (!baselineFrames_) {
      baselineFrames_ = frames;
    }
    // Also true on the first sample, which sets framesMovedAtMs_ before it is read below.
    if (lastFrames_ != frames) {
      framesMovedAtMs_ = sample.atMs;
      lastFrames_ = frames;
      if (sample.capture->zeroRun == 0) {
        heard_ = true;
      }
    }
    stuck = sample.atMs - *framesMovedAtMs_ >= kNoFramesHoldMs;
    // Zeros from before the baseline do not count: baseline 1000, now 1200 frames and a zero run
    // of 900 give 200 frames, or 2000 ms.
    const std::int64_t counted = std::max<std::int64_t>(0, frames - *baselineFrames_);
    zeroSilence = kFrameMs * std::min(sample.capture->zeroRun, counted) >= kSilenceHoldMs;
  }
  bool quiet = false;
  if (sample.mic) {
    if (sample.mic->peak > 0) {
      soundAtMs_ = sample.atMs;
      if (!sample.capture) {
        heard_ = true;
      }
    }
    // The first sample starts the clock, so quiet needs the full hold.
    if (!soundAtMs_) {
      soundAtMs_ = sample.atMs;
    }
    quiet = sample.atMs - *soundAtMs_ >= kSilenceHoldMs;
  }
  const bool silent = !heard_ && (zeroSilence || quiet);
  if (!stuck && !silent) {
    return std::nullopt;
  }
  // Denied consent explains both missing frames and silence, so it goes first.
  if (sample.consent.denied()) {
    return HealthFinding::micBlocked;
  }
  return stuck ? HealthFinding::micNoAudio : HealthFinding::micSilent;
}

}  // namespace tovrin::app
