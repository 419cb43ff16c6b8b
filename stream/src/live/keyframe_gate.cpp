/*
 * Passes key-frame requests to the encoder, spaced by the injected clock. A request and a later
 * settle() share one forwarding step, and owed_ carries a held request from the first to the
 * second.
 */
#include "stream/src/live/keyframe_gate.h"

#include "stream/src/live/video_sender.h"

namespace tovrin::stream {

KeyframeGate::KeyframeGate(base::Sender<stream_media::EncoderCommand> encoder, std::function<void()> wake,
                           std::shared_ptr<PumpCounters> counters, std::function<std::int64_t()> monotonic_ms)
    : encoder_(std::move(encoder)),
      wake_(std::move(wake)),
      counters_(std::move(counters)),
      now_ms_(std::move(monotonic_ms)) {}

void KeyframeGate::request() {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return;
  }
  ++counters_->keyframe_requests;
  owed_ = true;
  forward_if_due();
}

void KeyframeGate::settle() {
  std::lock_guard lock(mutex_);
  if (!closed_ && owed_) {
    forward_if_due();
  }
}

void KeyframeGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  encoder_.reset();
  wake_ = nullptr;
}

// Runs under the caller's lock, as does wake_, which must not call back into the gate. Forwarded
// at 5000, a request at 5400 stays owed and settle() at 6000 sends it.
void KeyframeGate::forward_if_due() {
  const auto now = now_ms_();
  if (last_forwarded_ms_ && now - *last_forwarded_ms_ < 1000) {
    return;
  }
  last_forwarded_ms_ = now;
  owed_ = false;
  (void)encoder_.send(stream_media::EncoderCommand::force_keyframe());
  if (wake_) {
    wake_();
  }
}

}  // namespace tovrin::stream
