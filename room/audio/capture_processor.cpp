/*
 * Processes each recorded frame in place: the echo canceller subtracts what the speakers played,
 * then the native hook runs if there is one, then the Speex preprocessor if a stage needs it.
 * `played` queues speaker samples, and `process` later takes them as the reference. `setOptions`
 * only stores flags and raises a generation number; `process` notices the change and reconfigures
 * Speex itself, so the running Speex states stay on the audio thread.
 */
#include "room/audio/capture_processor.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tovrin::room::audio {

namespace {
// 100 ms of echo tail covers a desktop's speakers-to-microphone path.
constexpr int kEchoTailSamples = kSampleRate / 10;

std::int16_t to_sample(float v) {
  if (!(v == v)) {
    return 0;
  }
  // Rounded before the clamp: 32767.6 becomes 32768, then 32767, where a bare cast would not fit.
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}
}  // namespace

CaptureProcessor::CaptureProcessor(const NativeAudioHooks& hooks) : hooks_(hooks) {
  if (hooks_.hasCapture()) {
    // Installed with the engine, before the room builds its microphone: the room reads this to
    // leave noise suppression and gain control to the chain.
    hooks_.captureInstalled();
  }
  preprocess_ = speex_preprocess_state_init(kFrameSamples, kSampleRate);
  echo_ = speex_echo_state_init(kFrameSamples, kEchoTailSamples);
  int rate = kSampleRate;
  speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
}

CaptureProcessor::~CaptureProcessor() {
  speex_preprocess_state_destroy(preprocess_);
  speex_echo_state_destroy(echo_);
}

void CaptureProcessor::setOptions(const CaptureOptions& options) {
  wantEcho_.store(options.echoCancellation);
  wantDenoise_.store(options.noiseSuppression);
  wantAgc_.store(options.autoGainControl);
  // Raised after the flags, so a reader that sees the new number sees the new flags too.
  generation_.fetch_add(1);
}

void CaptureProcessor::applyOptions() {
  // Read before the flags: if `setOptions` runs in between, the numbers differ again at the next
  // frame and the options are applied once more.
  appliedGeneration_ = generation_.load();
  const bool echo = wantEcho_.load();
  int denoise = wantDenoise_.load() ? 1 : 0;
  int agc = wantAgc_.load() ? 1 : 0;
  // The adapted filter and the queued samples belong to the time before the switch and would not
  // match the next microphone frame.
  if (echo != echo_on_) {
    speex_echo_state_reset(echo_);
    reference_.clear();
  }
  echo_on_ = echo;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &denoise);
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &agc);
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo ? echo_ : nullptr);
  // Echo cancellation alone keeps the preprocessor running, since it also suppresses the echo the
  // canceller leaves behind.
  preprocess_on_ = denoise != 0 || agc != 0 || echo;
}

void CaptureProcessor::played(const std::int16_t* samples, std::size_t count) {
  if (!echo_on_ || count > reference_.capacity()) {
    return;
  }
  // With a capacity of 3840, 3600 samples waiting and 480 coming, the oldest 240 go.
  if (reference_.size() + count > reference_.capacity()) {
    reference_.skip(reference_.size() + count - reference_.capacity());  // the microphone stalled: keep the newest
  }
  (void)reference_.push(samples, count);
}

void CaptureProcessor::process(std::int16_t* frame) {
  if (appliedGeneration_ != generation_.load(std::memory_order_relaxed)) {
    applyOptions();
  }
  // With less than a full frame of reference, the microphone frame passes on uncancelled.
  if (echo_on_ && reference_.pop(played_, kFrameSamples) == kFrameSamples) {
    speex_echo_cancellation(echo_, frame, played_, echoOut_);
    std::memcpy(frame, echoOut_, sizeof(echoOut_));
  }
  if (hooks_.hasCapture()) {
    if (!hookStarted_) {
      // On the thread that processes, so initialise and process never overlap.
      hooks_.captureInitialize(kSampleRate, 1);
      hookStarted_ = true;
    }
    for (int i = 0; i < kFrameSamples; ++i) {
      scratch_[i] = static_cast<float>(frame[i]);
    }
    hooks_.captureProcess(nullptr, kFrameSamples, kFrameSamples, scratch_);
    for (int i = 0; i < kFrameSamples; ++i) {
      frame[i] = to_sample(scratch_[i]);
    }
  }
  if (preprocess_on_) {
    speex_preprocess_run(preprocess_, frame);
  }
  frames_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tovrin::room::audio
